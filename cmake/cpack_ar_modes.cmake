# Run by cpack after it has made the packages (CPACK_POST_BUILD_SCRIPTS),
# with their files in CPACK_PACKAGE_FILES.
#
# cpack gives the three members of a .deb's ar archive (debian-binary,
# control.tar.gz, data.tar.gz) the modes of the files it wrote them from,
# which follow the umask: 0664 under umask 002, 0644 under 022. Each
# member's header gets mode 100644 here, so that the package is the same
# under any umask. The ar header of a member is 60 bytes of text: name (16),
# time (12), owner (6), group (6), mode (8), size (10) and "`\n"; the
# member's data follow, padded to an even length. The .deb files themselves
# get mode 0644 too, which the umask would otherwise choose (0600 under
# umask 077, where apt's own user could not read them).
file(WRITE "${CPACK_TOPLEVEL_DIRECTORY}/ar-member-mode" "100644  ")
foreach(_keystow_deb IN LISTS CPACK_PACKAGE_FILES)
  if(NOT _keystow_deb MATCHES "\\.deb$")
    continue()
  endif()
  file(SIZE "${_keystow_deb}" _keystow_size)
  file(READ "${_keystow_deb}" _keystow_magic LIMIT 8)
  if(NOT _keystow_magic STREQUAL "!<arch>\n")
    message(FATAL_ERROR "keystow: ${_keystow_deb} is no ar archive")
  endif()
  set(_keystow_offset 8)
  while(_keystow_offset LESS _keystow_size)
    file(READ "${_keystow_deb}" _keystow_header OFFSET ${_keystow_offset} LIMIT 60)
    string(SUBSTRING "${_keystow_header}" 48 10 _keystow_member_size)
    string(STRIP "${_keystow_member_size}" _keystow_member_size)
    if(NOT _keystow_member_size MATCHES "^[0-9]+$")
      message(FATAL_ERROR "keystow: ${_keystow_deb}: no ar member header at byte ${_keystow_offset}")
    endif()
    math(EXPR _keystow_mode_offset "${_keystow_offset} + 40")
    execute_process(
      COMMAND dd "of=${_keystow_deb}" bs=1 seek=${_keystow_mode_offset} conv=notrunc status=none
      INPUT_FILE "${CPACK_TOPLEVEL_DIRECTORY}/ar-member-mode"
      RESULT_VARIABLE _keystow_status)
    if(NOT _keystow_status EQUAL 0)
      message(FATAL_ERROR "keystow: could not set the ar member modes of ${_keystow_deb}")
    endif()
    math(EXPR _keystow_offset "${_keystow_offset} + 60 + ${_keystow_member_size} + ${_keystow_member_size} % 2")
  endwhile()
  file(CHMOD "${_keystow_deb}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endforeach()
