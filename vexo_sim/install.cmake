# The simulator's installation, component keystow-sim: bin/vexo-sim, its man
# page, its bash completion, its copyright file and changelog under
# share/doc/keystow-sim, and the simulator library in the private directory
# VEXO_SIM_LIBDIR. `cmake --install` of this project alone installs it; as
# keystow's subproject it is left out of keystow's default installation and
# installed when asked for (`cmake --install BUILD --component keystow-sim`),
# and keystow's cpack makes the keystow-sim package of it.
#
# The simulator library carries the real one's file name, so it never lands
# where the dynamic loader looks by default: only vexo-sim exec, and a
# program started with LD_LIBRARY_PATH naming the directory, ever load it.
include(${VEXO_SIM_TOP}/cmake/install_helpers.cmake)

if(PROJECT_IS_TOP_LEVEL)
  set(_vexo_sim_exclude "")
  # Installing builds nothing (as `cmake --install` never does); building
  # vexo-sim builds what it copies (below).
  set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
else()
  set(_vexo_sim_exclude EXCLUDE_FROM_ALL)
endif()

set(_keystow_compressed_files "")
keystow_gzip(${VEXO_SIM_TOP}/man/vexo-sim.1 vexo-sim.1 _vexo_sim_man_page)
keystow_gzip(${VEXO_SIM_TOP}/packaging/changelog changelog _vexo_sim_changelog)
add_custom_target(vexo_sim_compressed ALL DEPENDS ${_keystow_compressed_files})
add_dependencies(vexo-sim vexo_sim_compressed)

# bash-completion loads a command's completion from here when it is first
# completed (below /usr/local/share as below /usr/share).
set(_vexo_sim_completion_dir ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions)
set(_vexo_sim_doc_dir ${CMAKE_INSTALL_DATAROOTDIR}/doc/keystow-sim)
keystow_install_needs(keystow-sim vexo-sim ${_vexo_sim_exclude}
  FILES $<TARGET_FILE:MoVexoDll> $<TARGET_FILE:vexo-sim_installed> ${_vexo_sim_man_page} ${_vexo_sim_changelog})
keystow_install_modes(keystow-sim ${_vexo_sim_exclude} DIRECTORIES
  ${VEXO_SIM_LIBDIR} ${CMAKE_INSTALL_BINDIR} ${CMAKE_INSTALL_MANDIR}/man1
  ${_vexo_sim_doc_dir} ${_vexo_sim_completion_dir})
install(TARGETS MoVexoDll LIBRARY DESTINATION ${VEXO_SIM_LIBDIR}
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
        COMPONENT keystow-sim ${_vexo_sim_exclude})
install(TARGETS vexo-sim_installed RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        COMPONENT keystow-sim ${_vexo_sim_exclude})
install(FILES ${_vexo_sim_man_page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
        COMPONENT keystow-sim ${_vexo_sim_exclude})
install(FILES ${VEXO_SIM_TOP}/packaging/copyright ${_vexo_sim_changelog} DESTINATION ${_vexo_sim_doc_dir}
        COMPONENT keystow-sim ${_vexo_sim_exclude})
install(FILES ${VEXO_SIM_TOP}/completion/vexo-sim DESTINATION ${_vexo_sim_completion_dir}
        COMPONENT keystow-sim ${_vexo_sim_exclude})
keystow_install_modes(keystow-sim ${_vexo_sim_exclude} END)
