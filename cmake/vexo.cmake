# Chooses the Vexo client library the keystow program loads: the real one
# from the system, or the simulator built from vexo_sim/. Defines
#
#   vexo_client_headers       the interface's declarations only;
#   KEYSTOW_VEXO_LOAD_NAME    the name the product loads the library by when
#                             its transfer starts (client_library.cpp): the
#                             library's soname, libMoVexoDll.so when it has
#                             none, as a program linked against it would need it;
#   KEYSTOW_VEXO_LIBRARY_DIR  the directory of that library (a generator
#                             expression for the simulator's), the build-tree
#                             keystow's RUNPATH;
#   MoVexoDll_static          the simulator as a static library, linked into
#                             everything that tests, fuzzes or benchmarks keystow
#                             (only when the simulator is built; vexo_sim/).
#
# The product needs no client library to start: it loads one by that bare
# name with dlopen, and the dynamic loader decides which file that is: the
# build-tree program through its RUNPATH (a DT_RUNPATH, which dlopen takes
# from the program that calls it), the installed one through the loader's
# cache and default path, where the real library lives in /usr/local/lib.
# Under `vexo-sim exec` the guard answers every open of a client library,
# dlopen's included, with the simulator library. The test programs bind the calls of the static
# simulator they carry and never call dlopen: no search path, environment
# or loader cache can bring a real library into them.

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
# benchmarks run against it whatever the product loads, and vexo-sim exec
# is the dry run of a keystow that would load the real library. It is a
# project of its own, here with keystow's version, options and flags
# (vexo_sim/CMakeLists.txt), its command at the top of the build directory,
# and its tests with keystow's: those that import with keystow run the
# program every keystow test runs (tests/CMakeLists.txt).
include(${CMAKE_CURRENT_LIST_DIR}/install_helpers.cmake)
set(VEXO_SIM_VERSION ${PROJECT_VERSION})
set(VEXO_SIM_BUILD_TESTS ${KEYSTOW_BUILD_TESTS})
if(KEYSTOW_SANITIZE OR KEYSTOW_FUZZ)
  set(VEXO_SIM_SANITIZE ON)
else()
  set(VEXO_SIM_SANITIZE OFF)
endif()
set(VEXO_SIM_LIBDIR ${KEYSTOW_SIM_LIBDIR})
set(VEXO_SIM_COMMAND_DIR ${PROJECT_BINARY_DIR})
if(KEYSTOW_BUILD_TESTS)
  set(VEXO_SIM_KEYSTOW_PROGRAM $<TARGET_FILE:keystow_on_sim>)
  set(VEXO_SIM_KEYSTOW_INPUT ${PROJECT_SOURCE_DIR}/tests/cases/sample_file/input.reg)
endif()
add_subdirectory(vexo_sim)

if(_vexo_real)
  set(KEYSTOW_VEXO_USED "system")
  get_filename_component(KEYSTOW_VEXO_LIBRARY_DIR "${_vexo_real}" DIRECTORY)
  set(KEYSTOW_VEXO_LOAD_NAME libMoVexoDll.so)
  execute_process(COMMAND ${CMAKE_READELF} -dW "${_vexo_real}" OUTPUT_VARIABLE _vexo_dynamic
                  RESULT_VARIABLE _vexo_readelf_status ERROR_QUIET)
  if(NOT _vexo_readelf_status EQUAL 0)
    message(FATAL_ERROR "readelf cannot read the dynamic section of ${_vexo_real}")
  endif()
  if(_vexo_dynamic MATCHES "\\(SONAME\\)[^\n]*\\[([^]\n]+)\\]")
    set(KEYSTOW_VEXO_LOAD_NAME "${CMAKE_MATCH_1}")
  endif()
  message(STATUS "keystow: using the Vexo client library ${_vexo_real}")
else()
  set(KEYSTOW_VEXO_USED "sim")
  set(KEYSTOW_VEXO_LIBRARY_DIR $<TARGET_FILE_DIR:MoVexoDll>)
  set(KEYSTOW_VEXO_LOAD_NAME libMoVexoDll.so)
  message(STATUS "keystow: using the Vexo simulator (vexo_sim/)")
endif()
