# Chooses the Vexo client library the keystow program links: the real one
# from the system, or the simulator built from vexo_sim/. Defines
#
#   vexo_client_headers  the interface's declarations only;
#   vexo::client         what the product links: the real library or the simulator;
#   MoVexoDll_static     the simulator as a static library, linked into
#                        everything that tests, fuzzes or benchmarks keystow
#                        (only when the simulator is built; vexo_sim/).
#
# Either library is linked by its bare name, so the product's needed entry is
# the library's soname (libMoVexoDll.so when it has none) and the dynamic
# loader decides which file that is: the build-tree program through its
# RUNPATH, the installed one through the loader's default path, where the
# real library lives in /usr/local/lib. Under `vexo-sim exec` the loader
# asks the simulator's audit module before every search, and gets the
# simulator library for any libMoVexoDll* name. The test programs have no
# such entry: no search path, environment or loader cache can bring a real
# library into them.

set(VEXO_LIBRARY "" CACHE FILEPATH "Path of the real libMoVexoDll.so (default: search /usr/local/lib)")

if(NOT KEYSTOW_VEXO MATCHES "^(auto|system|sim)$")
  message(FATAL_ERROR "KEYSTOW_VEXO must be auto, system or sim, not '${KEYSTOW_VEXO}'")
endif()

set(_vexo_real "")
if(NOT KEYSTOW_VEXO STREQUAL "sim")
  if(VEXO_LIBRARY)
    if(EXISTS "${VEXO_LIBRARY}")
      set(_vexo_real "${VEXO_LIBRARY}")
    endif()
  else()
    find_library(VEXO_SYSTEM_LIBRARY NAMES MoVexoDll PATHS /usr/local/lib NO_DEFAULT_PATH)
    if(VEXO_SYSTEM_LIBRARY)
      set(_vexo_real "${VEXO_SYSTEM_LIBRARY}")
    endif()
  endif()
  if(KEYSTOW_VEXO STREQUAL "system" AND NOT _vexo_real)
    message(FATAL_ERROR "KEYSTOW_VEXO=system, but libMoVexoDll.so was not found "
                        "(looked at VEXO_LIBRARY='${VEXO_LIBRARY}' or in /usr/local/lib)")
  endif()
endif()

add_library(vexo_client_headers INTERFACE)
target_include_directories(vexo_client_headers INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/vexo_client)

# The simulator's private directory below the installation prefix. vexo-sim
# finds the library there relative to its own location, so the path is the
# same on every architecture rather than the multiarch library directory.
set(KEYSTOW_SIM_LIBDIR lib/keystow/vexo-sim)

# The simulator is built in every configuration: the tests, fuzzers and
# benchmarks run against it whatever the product links, and vexo-sim exec
# is the dry run of a keystow linked against the real library.
add_subdirectory(vexo_sim)

add_library(vexo_client INTERFACE)
if(_vexo_real)
  set(KEYSTOW_VEXO_USED "system")
  # No SONAME on the file: CMake then links it as -L<dir> -lMoVexoDll, and
  # the needed entry is the bare name instead of the file's path.
  add_library(vexo_client_real SHARED IMPORTED GLOBAL)
  set_target_properties(vexo_client_real PROPERTIES IMPORTED_LOCATION "${_vexo_real}"
                        IMPORTED_NO_SONAME ON)
  target_link_libraries(vexo_client INTERFACE vexo_client_headers vexo_client_real)
  message(STATUS "keystow: using the Vexo client library ${_vexo_real}")
else()
  set(KEYSTOW_VEXO_USED "sim")
  target_link_libraries(vexo_client INTERFACE vexo_client_headers MoVexoDll)
  message(STATUS "keystow: using the Vexo simulator (vexo_sim/)")
endif()
target_link_options(vexo_client INTERFACE LINKER:--enable-new-dtags)
add_library(vexo::client ALIAS vexo_client)
