# Installation components and the Debian packages made by `cpack` in the
# build directory:
#
#   keystow      bin/keystow, bin/keystow-fleet, their man pages, keystow's
#                bash completion and the example
#                share/doc/keystow/examples/device_cert.reg (the default
#                `cmake --install`);
#   keystow-sim  bin/vexo-sim, its man page, its bash completion and the
#                simulator library in the private directory
#                lib/keystow/vexo-sim, installed only when asked for
#                (`cmake --install BUILD --component keystow-sim`).
#
# Each package carries its copyright file and changelog under
# share/doc/<package>. Included at the end of the top-level CMakeLists.txt,
# after every target exists.

include(${CMAKE_CURRENT_LIST_DIR}/install_helpers.cmake)

set(_keystow_packaging_dir ${PROJECT_SOURCE_DIR}/packaging)

# The changelog's newest entry must name the version being built.
file(STRINGS ${_keystow_packaging_dir}/changelog _keystow_changelog_head LIMIT_COUNT 1)
if(NOT _keystow_changelog_head MATCHES "^keystow \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/changelog begins with '${_keystow_changelog_head}', "
                      "not with an entry for version ${PROJECT_VERSION}")
endif()
keystow_gzip(${_keystow_packaging_dir}/changelog changelog _keystow_changelog)

# The time of the packages, for reproducible builds: SOURCE_DATE_EPOCH when
# the configure step is given one, else the date of the changelog's newest
# entry (its trailer line, " -- NAME <MAIL>  Fri, 18 Dec 2026 12:00:00 +0000"),
# so that two builds of one commit make the same packages wherever and
# whenever they run.
function(keystow_changelog_epoch out_var)
  file(STRINGS ${_keystow_packaging_dir}/changelog _trailer REGEX "^ -- .*>  " LIMIT_COUNT 1)
  if(NOT _trailer MATCHES ">  [A-Z][a-z][a-z], ([0-9]+) ([A-Z][a-z][a-z]) ([0-9][0-9][0-9][0-9]) ([0-9][0-9]):([0-9][0-9]):([0-9][0-9]) ([-+])([0-9][0-9])([0-9][0-9])$")
    message(FATAL_ERROR "packaging/changelog: the newest entry's trailer line '${_trailer}' "
                        "has no date of the form 'Fri, 18 Dec 2026 12:00:00 +0000'")
  endif()
  foreach(_field IN ITEMS 1 2 3 4 5 6 7 8 9)
    set(_f${_field} "${CMAKE_MATCH_${_field}}")
  endforeach()
  # Leading zeros would read as octal in math(); the fields are decimal.
  foreach(_field IN ITEMS 1 4 5 6 8 9)
    string(REGEX REPLACE "^0(.)" "\\1" _f${_field} "${_f${_field}}")
  endforeach()
  set(_day ${_f1})
  list(FIND _keystow_months ${_f2} _month)
  set(_year ${_f3})
  set(_sign ${_f7})
  if(_month LESS 0)
    message(FATAL_ERROR "packaging/changelog: no month '${_f2}' in the trailer line '${_trailer}'")
  endif()
  math(EXPR _month "${_month} + 1")
  # Days since 1970-01-01 of a date in the proleptic Gregorian calendar,
  # counting years from March so that the leap day ends a year.
  if(_month LESS_EQUAL 2)
    math(EXPR _y "${_year} - 1")
    math(EXPR _mp "${_month} + 9")
  else()
    set(_y ${_year})
    math(EXPR _mp "${_month} - 3")
  endif()
  math(EXPR _era "${_y} / 400")
  math(EXPR _yoe "${_y} - ${_era} * 400")
  math(EXPR _doy "(153 * ${_mp} + 2) / 5 + ${_day} - 1")
  math(EXPR _doe "${_yoe} * 365 + ${_yoe} / 4 - ${_yoe} / 100 + ${_doy}")
  math(EXPR _days "${_era} * 146097 + ${_doe} - 719468")
  math(EXPR _epoch "${_days} * 86400 + ${_f4} * 3600 + ${_f5} * 60 + ${_f6} - (${_sign}1) * (${_f8} * 3600 + ${_f9} * 60)")
  set(${out_var} ${_epoch} PARENT_SCOPE)
endfunction()
set(_keystow_months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(KEYSTOW_SOURCE_DATE_EPOCH $ENV{SOURCE_DATE_EPOCH})
else()
  keystow_changelog_epoch(KEYSTOW_SOURCE_DATE_EPOCH)
endif()

# So must the title line of each manual page.
foreach(_keystow_page IN ITEMS keystow.1 keystow-fleet.1 vexo-sim.1)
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
# bash-completion loads a command's completion from here when it is first
# completed (below /usr/local/share as below /usr/share).
set(_keystow_completion_dir ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions)
keystow_gzip(${PROJECT_SOURCE_DIR}/man/keystow.1 keystow.1 _keystow_man_page)
keystow_gzip(${PROJECT_SOURCE_DIR}/man/keystow-fleet.1 keystow-fleet.1 _keystow_fleet_man_page)
keystow_install_needs(keystow keystow
  FILES $<TARGET_FILE:keystow_installed> ${_keystow_man_page} ${_keystow_fleet_man_page} ${_keystow_changelog})
keystow_install_modes(keystow DIRECTORIES
  ${CMAKE_INSTALL_BINDIR} ${CMAKE_INSTALL_MANDIR}/man1 ${CMAKE_INSTALL_DATAROOTDIR}/doc/keystow/examples
  ${_keystow_completion_dir})
install(TARGETS keystow_installed RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT keystow)
install(PROGRAMS ${PROJECT_SOURCE_DIR}/tools/keystow-fleet DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT keystow)
install(FILES ${_keystow_man_page} ${_keystow_fleet_man_page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT keystow)
keystow_install_docs(keystow)
# The example of the manual page's EXAMPLES, small enough to stay uncompressed.
install(FILES ${PROJECT_SOURCE_DIR}/examples/device_cert.reg
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/keystow/examples COMPONENT keystow)
install(FILES ${PROJECT_SOURCE_DIR}/completion/keystow DESTINATION ${_keystow_completion_dir}
        COMPONENT keystow)
keystow_install_modes(keystow END)
set(_keystow_components keystow)

# --- keystow-sim --------------------------------------------------------------
# vexo_sim/ installs the simulator in this component (its CMakeLists.txt),
# out of the default installation.
if(TARGET vexo-sim_installed)
  list(APPEND _keystow_components keystow-sim)
endif()

# Building either program builds what installing it copies: its installed
# link, the man pages and the changelog. Installing builds nothing (as
# `cmake --install` never does), so cpack, which would otherwise first build
# every target of the tree, one job at a time, tests included, packages
# what the README's first command built; without it, installing says what
# to build (keystow_install_needs).
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
add_custom_target(keystow_compressed ALL DEPENDS ${_keystow_compressed_files})
add_dependencies(keystow keystow_installed keystow_compressed)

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
  "keystow-fleet runs keystow for every system of a list, a few at a time,\n"
  "with a log per system and a table of the outcomes.\n"
  ".\n"
  "To import, keystow loads the Morvane Vexo client library, libMoVexoDll.so,\n"
  "installed in /usr/local/lib; that library is not part of this package.")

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

# Dependencies come from the binaries. No program needs libMoVexoDll.so, which
# belongs to no Debian package: keystow loads it only when an import starts,
# and only vexo-sim exec's programs load the simulator's copy.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

# The same packages from every build of one commit: every directory in them
# is 0755 under any umask (cmake/cpack_tree_modes.cmake sets the modes of
# the staging tree before cpack archives it), and the package time is the
# changelog's (cmake/cpack_project.cmake hands it to cpack as
# SOURCE_DATE_EPOCH, which sets the time of every member and of the archives
# around them); the three members of each .deb, and the .deb files, get
# mode 0644 after cpack has made them (cmake/cpack_ar_modes.cmake). The file modes come from the install rules
# (0644, programs 0755), the owner is root, the file order is cpack's own
# sorted one, and the compiler maps the source and build directories away
# (cmake/build_flags.cmake).
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS ${_keystow_directory_permissions})
set(CPACK_KEYSTOW_SOURCE_DATE_EPOCH ${KEYSTOW_SOURCE_DATE_EPOCH})
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/cpack_project.cmake)
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/cpack_tree_modes.cmake)
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/cpack_ar_modes.cmake)

include(CPack)
