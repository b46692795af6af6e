# Read by cpack before it makes the packages (CPACK_PROJECT_CONFIG_FILE).
#
# Without file, cpack cannot make a Debian package at all, and without
# dpkg-shlibdeps it would make them without their dependencies and only
# warn; both stop the run here instead, with what to install.
foreach(_keystow_tool IN ITEMS file dpkg-shlibdeps)
  find_program(_keystow_tool_path ${_keystow_tool} NO_CACHE)
  if(NOT _keystow_tool_path)
    message(FATAL_ERROR
      "keystow: cpack needs ${_keystow_tool} to make the Debian packages with their "
      "dependencies; install it (on Debian, tools/install-deps.sh package installs file and dpkg-dev)")
  endif()
  unset(_keystow_tool_path)
endforeach()

# The time of every file in the packages and of the archives: the one the
# environment names, else the date of the changelog's newest entry, taken
# when the build was configured.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  set(ENV{SOURCE_DATE_EPOCH} "${CPACK_KEYSTOW_SOURCE_DATE_EPOCH}")
endif()
