# Installation of the man page and, on request, of the simulator; the Debian
# package made by `cpack -G DEB` in the build directory.
#
# keystow itself is installed by the top-level CMakeLists.txt. Included at its
# end, after every target exists.

include(GNUInstallDirs)

# The man page, compressed at build time as Debian wants it (gzip -n leaves out
# the name and time stamp, so the file is the same on every build).
set(_keystow_man_source ${CMAKE_CURRENT_SOURCE_DIR}/man/keystow.1)
find_program(KEYSTOW_GZIP gzip)
if(KEYSTOW_GZIP)
  set(_keystow_man_page ${CMAKE_BINARY_DIR}/man/keystow.1.gz)
  add_custom_command(
    OUTPUT ${_keystow_man_page}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
    COMMAND ${CMAKE_COMMAND} -E copy ${_keystow_man_source} ${CMAKE_BINARY_DIR}/man/keystow.1
    COMMAND ${KEYSTOW_GZIP} -9nf ${CMAKE_BINARY_DIR}/man/keystow.1
    DEPENDS ${_keystow_man_source}
    COMMENT "Compressing the man page"
    VERBATIM)
  add_custom_target(keystow_man ALL DEPENDS ${_keystow_man_page})
else()
  set(_keystow_man_page ${_keystow_man_source})
endif()
install(FILES ${_keystow_man_page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# The simulator is a stand-in for the real client library and carries the same
# file name, so it must never land where the dynamic linker looks by default:
# it goes to a private directory, which only vexo-sim (through its RPATH) and a
# keystow started with LD_LIBRARY_PATH pointing there ever see.
option(KEYSTOW_INSTALL_SIM
       "Install the Vexo simulator (private library directory and vexo-sim) with keystow" OFF)
set(KEYSTOW_SIM_LIBDIR ${CMAKE_INSTALL_LIBDIR}/keystow/vexo-sim)
if(KEYSTOW_INSTALL_SIM AND NOT KEYSTOW_VEXO_USED STREQUAL "sim")
  message(STATUS "keystow: KEYSTOW_INSTALL_SIM ignored, the build uses the real client library")
elseif(KEYSTOW_INSTALL_SIM)
  install(TARGETS MoVexoDll
          LIBRARY DESTINATION ${KEYSTOW_SIM_LIBDIR} NAMELINK_SKIP
          RUNTIME DESTINATION ${KEYSTOW_SIM_LIBDIR})
  if(TARGET vexo-sim)
    # vexo-sim reads the state directory itself; should it ever link the
    # library, its RPATH leads it to the private copy.
    get_target_property(_keystow_sim_links vexo-sim LINK_LIBRARIES)
    if("MoVexoDll" IN_LIST _keystow_sim_links)
      file(RELATIVE_PATH _keystow_bin_to_sim /${CMAKE_INSTALL_BINDIR} /${KEYSTOW_SIM_LIBDIR})
      set_target_properties(vexo-sim PROPERTIES INSTALL_RPATH "$ORIGIN/${_keystow_bin_to_sim}")
    endif()
    install(TARGETS vexo-sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
  message(STATUS "keystow: installing the Vexo simulator to <prefix>/${KEYSTOW_SIM_LIBDIR}")
endif()

# Debian package.
set(CPACK_PACKAGE_NAME keystow)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "keystow developers")
set(CPACK_PACKAGE_CONTACT "keystow developers <keystow@morvane.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "imports device-certificate keys into the Morvane registry")
string(CONCAT CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "keystow reads one Windows registration file that holds a device-certificate\n"
    "key and its values, and writes every value into the registry of the local\n"
    "or of a remote Morvane system, one synchronous write request per value.\n"
    "\n"
    "keystow needs the Morvane Vexo client library, libMoVexoDll.so, installed\n"
    "in /usr/local/lib; that library is not part of this package.")
if(KEYSTOW_INSTALL_SIM AND KEYSTOW_VEXO_USED STREQUAL "sim")
  string(APPEND CPACK_DEBIAN_PACKAGE_DESCRIPTION
         "\n\nThis build also holds the Vexo simulator in /usr/${KEYSTOW_SIM_LIBDIR}\n"
         "and its command vexo-sim.")
endif()
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

# Dependencies come from the binary. libMoVexoDll.so belongs to no Debian
# package; dpkg-shlibdeps is pointed at the directory that holds the one this
# build linked, finds it there as a private library (it has no versioned
# SONAME) and adds no dependency for it, without a "cannot find library"
# warning. CPack passes --ignore-missing-info as well.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
if(KEYSTOW_VEXO_USED STREQUAL "sim")
  get_target_property(_keystow_vexo_dir MoVexoDll LIBRARY_OUTPUT_DIRECTORY)
  if(NOT _keystow_vexo_dir)
    get_target_property(_keystow_vexo_dir MoVexoDll BINARY_DIR)
  endif()
else()
  get_target_property(_keystow_vexo_lib vexo_client_real IMPORTED_LOCATION)
  get_filename_component(_keystow_vexo_dir "${_keystow_vexo_lib}" DIRECTORY)
endif()
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${_keystow_vexo_dir})

set(CPACK_GENERATOR DEB)
include(CPack)
