# Install helpers shared by keystow and the Vexo simulator (vexo_sim/, which
# includes this file when it is built on its own): the modes of what
# installing makes, man pages and changelogs compressed as Debian wants them,
# and a check that what a component installs is built.
include_guard(GLOBAL)

include(GNUInstallDirs)

# Directories made by installing are 0755 whatever the umask: an install
# made under umask 002 would otherwise leave lib/keystow/vexo-sim writable
# by the group, and the installed vexo-sim would refuse its library; one
# under umask 077 would leave it to root alone (keystow_install_modes).
# Installed files have modes of their own (0644, programs 0755).
set(_keystow_directory_permissions
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS ${_keystow_directory_permissions})

find_program(KEYSTOW_GZIP gzip REQUIRED)

# keystow_gzip(SOURCE NAME OUT_VAR): SOURCE compressed at build time to
# compressed/NAME.gz in the calling directory's build directory, as Debian
# wants man pages and changelogs (-n leaves out the name and time stamp, so
# the file is the same on every build); each directory's list of them is
# _keystow_compressed_files.
set(_keystow_compressed_files "")
function(keystow_gzip source name out_var)
  set(_keystow_compressed_dir ${CMAKE_CURRENT_BINARY_DIR}/compressed)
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

# keystow_install_needs(COMPONENT TARGET [EXCLUDE_FROM_ALL] FILES FILE...):
# installing the component first checks that the files are built, and
# otherwise says in one line what to build, before anything is copied.
# Building TARGET builds them.
function(keystow_install_needs component target)
  cmake_parse_arguments(PARSE_ARGV 2 _arg "EXCLUDE_FROM_ALL" "" "FILES")
  set(_code "")
  foreach(_file IN LISTS _arg_FILES)
    string(APPEND _code
      "if(NOT EXISTS \"${_file}\")\n"
      "  message(FATAL_ERROR \"${_file} is not built: run 'cmake --build ${CMAKE_BINARY_DIR} --target ${target}' first\")\n"
      "endif()\n")
  endforeach()
  if(_arg_EXCLUDE_FROM_ALL)
    install(CODE "${_code}" COMPONENT ${component} EXCLUDE_FROM_ALL)
  else()
    install(CODE "${_code}" COMPONENT ${component})
  endif()
endfunction()

# keystow_install_modes(COMPONENT [EXCLUDE_FROM_ALL] DIRECTORIES DIR...): the
# directories that installing the component makes, the destinations and
# those of their parents that are not there yet (the prefix too, when the
# install makes it), get mode 0755 once its files are in. CMake makes them
# with that mode less the umask, so an install under umask 077 would leave
# bin/ and lib/keystow/vexo-sim/ to their owner alone; a directory that was
# there before keeps its mode. (cpack makes its staging prefix itself:
# cmake/cpack_tree_modes.cmake sees to that one.) Call it before the first
# rule that installs a file of the component, and with END after its last.
function(keystow_install_modes component)
  cmake_parse_arguments(PARSE_ARGV 1 _arg "EXCLUDE_FROM_ALL;END" "" "DIRECTORIES")
  set(_exclude "")
  if(_arg_EXCLUDE_FROM_ALL)
    set(_exclude EXCLUDE_FROM_ALL)
  endif()
  if(_arg_END)
    install(CODE [=[
foreach(_keystow_dir IN LISTS _keystow_made_dirs)
  if(IS_DIRECTORY "${_keystow_dir}" AND NOT IS_SYMLINK "${_keystow_dir}")
    file(CHMOD "${_keystow_dir}" DIRECTORY_PERMISSIONS
         OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  endif()
endforeach()
unset(_keystow_made_dirs)
]=] COMPONENT ${component} ${_exclude})
    return()
  endif()
  list(JOIN _arg_DIRECTORIES "\" \"" _keystow_install_dirs)
  set(_keystow_install_dirs "\"${_keystow_install_dirs}\"")
  string(CONFIGURE [=[
set(_keystow_made_dirs "")
foreach(_keystow_dir IN ITEMS @_keystow_install_dirs@)
  if(NOT IS_ABSOLUTE "${_keystow_dir}")
    set(_keystow_dir "${CMAKE_INSTALL_PREFIX}/${_keystow_dir}")
  endif()
  cmake_path(SET _keystow_dir NORMALIZE "$ENV{DESTDIR}${_keystow_dir}")
  while(NOT EXISTS "${_keystow_dir}" AND NOT IS_SYMLINK "${_keystow_dir}")
    list(APPEND _keystow_made_dirs "${_keystow_dir}")
    cmake_path(GET _keystow_dir PARENT_PATH _keystow_parent)
    if(_keystow_parent STREQUAL "" OR _keystow_parent STREQUAL _keystow_dir)
      break()
    endif()
    set(_keystow_dir "${_keystow_parent}")
  endwhile()
endforeach()
list(REMOVE_DUPLICATES _keystow_made_dirs)
]=] _code @ONLY)
  install(CODE "${_code}" COMPONENT ${component} ${_exclude})
endfunction()
