# Run by cpack after it has installed each package's files into its staging
# directory and before it archives them (CPACK_PRE_BUILD_SCRIPTS).
#
# cpack makes the staging directories themselves, the package's usr/ among
# them, with the mode the umask leaves (0700 under umask 077), and the
# archive takes the modes it finds there; the install rules mend only the
# directories that installing made. Every directory of the staging tree is
# the package's own, so all of them get 0755 here.
file(GLOB_RECURSE _keystow_dirs LIST_DIRECTORIES true "${CPACK_TEMPORARY_DIRECTORY}/*")
foreach(_keystow_dir IN LISTS _keystow_dirs ITEMS "${CPACK_TEMPORARY_DIRECTORY}")
  if(IS_DIRECTORY "${_keystow_dir}" AND NOT IS_SYMLINK "${_keystow_dir}")
    file(CHMOD "${_keystow_dir}" DIRECTORY_PERMISSIONS
         OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  endif()
endforeach()
