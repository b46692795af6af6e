# Installation components and the Debian packages made by `cpack` in the
# build directory:
#
#   keystow      bin/keystow and its man page (the default `cmake --install`);
#   keystow-sim  bin/vexo-sim, its man page and the simulator library in the
#                private directory lib/keystow/vexo-sim, installed only when
#                asked for (`cmake --install BUILD --component keystow-sim`).
#
# Each package carries its copyright file and changelog under
# share/doc/<package>. Included at the end of the top-level CMakeLists.txt,
# after every target exists.

include(GNUInstallDirs)

set(_keystow_packaging_dir ${PROJECT_SOURCE_DIR}/packaging)
set(_keystow_compressed_dir ${PROJECT_BINARY_DIR}/compressed)
find_program(KEYSTOW_GZIP gzip REQUIRED)

# keystow_gzip(SOURCE NAME OUT_VAR): SOURCE compressed at build time to
# <build>/compressed/NAME.gz, as Debian wants man pages and changelogs
# (-n leaves out the name and time stamp, so the file is the same on every
# build).
set(_keystow_compressed_files "")
function(keystow_gzip source name out_var)
  set(_output ${_keystow_compressed_dir}/${name}.gz)
  add_custom_command(
    OUTPUT ${_output}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_keystow_compressed_dir}
    COMMAND ${CMAKE_COMMAND} -E copy ${source} ${_keystow_compressed_dir}/${name}
    COMMAND ${KEYSTOW_GZIP} -9nf ${_keystow_compressed_dir}/${name}
    DEPENDS ${source}
    COMMENT "Compressing ${name}"
    VERBATIM)
  set(_keystow_compressed_files ${_keystow_compressed_files} ${_output} PARENT_SCOPE)
  set(${out_var} ${_output} PARENT_SCOPE)
endfunction()

# The changelog's newest entry must name the version being built.
file(STRINGS ${_keystow_packaging_dir}/changelog _keystow_changelog_head LIMIT_COUNT 1)
if(NOT _keystow_changelog_head MATCHES "^keystow \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/changelog begins with '${_keystow_changelog_head}', "
                      "not with an entry for version ${PROJECT_VERSION}")
endif()
keystow_gzip(${_keystow_packaging_dir}/changelog changelog _keystow_changelog)

# So must the title line of each manual page.
foreach(_keystow_page IN ITEMS keystow.1 vexo-sim.1)
  file(STRINGS ${PROJECT_SOURCE_DIR}/man/${_keystow_page} _keystow_page_title REGEX "^\\.TH " LIMIT_COUNT 1)
  if(NOT _keystow_page_title MATCHES "\"keystow ${PROJECT_VERSION}\"")
    message(FATAL_ERROR "man/${_keystow_page} has the title line '${_keystow_page_title}', "
                        "which does not name version ${PROJECT_VERSION}")
  endif()
endforeach()

# keystow_install_docs(PACKAGE [EXCLUDE_FROM_ALL]): copyright and changelog.
function(keystow_install_docs package)
  install(FILES ${_keystow_packaging_dir}/copyright ${_keystow_changelog}
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package}
          COMPONENT ${package} ${ARGN})
endfunction()

# --- keystow ------------------------------------------------------------------
keystow_gzip(${PROJECT_SOURCE_DIR}/man/keystow.1 keystow.1 _keystow_man_page)
install(FILES ${_keystow_man_page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT keystow)
keystow_install_docs(keystow)
set(_keystow_components keystow)

# --- keystow-sim --------------------------------------------------------------
# The simulator library carries the real one's file name, so it never lands
# where the dynamic loader looks by default: only vexo-sim exec, and a
# program started with LD_LIBRARY_PATH naming the directory, ever load it.
if(TARGET MoVexoDll AND TARGET vexo-sim)
  install(TARGETS MoVexoDll LIBRARY DESTINATION ${KEYSTOW_SIM_LIBDIR}
          PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
          COMPONENT keystow-sim EXCLUDE_FROM_ALL)
  install(TARGETS vexo-sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
          COMPONENT keystow-sim EXCLUDE_FROM_ALL)
  if(EXISTS ${PROJECT_SOURCE_DIR}/man/vexo-sim.1)
    keystow_gzip(${PROJECT_SOURCE_DIR}/man/vexo-sim.1 vexo-sim.1 _keystow_sim_man_page)
    install(FILES ${_keystow_sim_man_page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
            COMPONENT keystow-sim EXCLUDE_FROM_ALL)
  endif()
  keystow_install_docs(keystow-sim EXCLUDE_FROM_ALL)
  list(APPEND _keystow_components keystow-sim)
endif()

add_custom_target(keystow_compressed ALL DEPENDS ${_keystow_compressed_files})

# --- Debian packages ----------------------------------------------------------
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${_keystow_components})
set(CPACK_PACKAGE_NAME keystow)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "keystow developers")
set(CPACK_PACKAGE_CONTACT "keystow developers <keystow@morvane.example>")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SOURCE keystow)

# Each package's description below begins with its own synopsis. CPack
# would put the one summary in front of both, unless it is CPack's default
# text, which it then leaves out.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CMAKE_PROJECT_NAME} built using CMake")

set(CPACK_DEBIAN_KEYSTOW_PACKAGE_NAME keystow)
string(CONCAT CPACK_DEBIAN_KEYSTOW_DESCRIPTION
  "import device-certificate keys into the Morvane registry\n"
  "keystow reads one Windows registration file that holds a device-certificate\n"
  "key and its values, and writes every value into the registry of the local\n"
  "or of a remote Morvane system, one synchronous write request per value.\n"
  ".\n"
  "keystow needs the Morvane Vexo client library, libMoVexoDll.so, installed\n"
  "in /usr/local/lib; that library is not part of this package.")

set(CPACK_DEBIAN_KEYSTOW-SIM_PACKAGE_NAME keystow-sim)
set(CPACK_DEBIAN_KEYSTOW-SIM_PACKAGE_SECTION devel)
string(CONCAT CPACK_DEBIAN_KEYSTOW-SIM_DESCRIPTION
  "simulated Morvane systems for trying keystow without a registry\n"
  "The Vexo simulator serves the client library's four calls from simulated\n"
  "Morvane systems and journals every registry write they accept. vexo-sim\n"
  "shows or forgets a simulated registry, and vexo-sim exec runs a command,\n"
  "keystow for instance, against the simulator instead of the real library:\n"
  "a dry run of an import.\n"
  ".\n"
  "The simulator library lives in /usr/${KEYSTOW_SIM_LIBDIR}, away from the\n"
  "loader's search path, so it never stands in for the real library unasked.")

# Dependencies come from the binaries. libMoVexoDll.so belongs to no Debian
# package; dpkg-shlibdeps is pointed at the directory of the one this build
# linked, finds it there as a private library (it has no versioned SONAME)
# and adds no dependency for it. CPack passes --ignore-missing-info as well.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
if(KEYSTOW_VEXO_USED STREQUAL "sim")
  get_target_property(_keystow_vexo_dir MoVexoDll BINARY_DIR)
else()
  get_target_property(_keystow_vexo_lib vexo_client_real IMPORTED_LOCATION)
  get_filename_component(_keystow_vexo_dir "${_keystow_vexo_lib}" DIRECTORY)
endif()
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${_keystow_vexo_dir})

include(CPack)
