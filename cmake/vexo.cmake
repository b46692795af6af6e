# Chooses the Vexo client library keystow links: the real one from the
# system, or the simulator built from vexo_sim/. Defines vexo::client.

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

if(_vexo_real)
  set(KEYSTOW_VEXO_USED "system")
  add_library(vexo_client_real SHARED IMPORTED GLOBAL)
  set_target_properties(vexo_client_real PROPERTIES IMPORTED_LOCATION "${_vexo_real}"
                        IMPORTED_NO_SONAME ON)
  add_library(vexo_client INTERFACE)
  target_link_libraries(vexo_client INTERFACE vexo_client_headers vexo_client_real)
  message(STATUS "keystow: using the Vexo client library ${_vexo_real}")
else()
  set(KEYSTOW_VEXO_USED "sim")
  add_subdirectory(vexo_sim)
  add_library(vexo_client INTERFACE)
  target_link_libraries(vexo_client INTERFACE vexo_client_headers MoVexoDll)
  message(STATUS "keystow: using the Vexo simulator (vexo_sim/)")
endif()
add_library(vexo::client ALIAS vexo_client)
