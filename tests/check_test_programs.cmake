# Checks with readelf (READELF) that no program of PROGRAMS (a list separated
# by "|") needs a libMoVexoDll of any name: each carries the simulator inside it. Each of
# CLIENTS, a client of the shared simulator, needs libMoVexoDll.so and the
# simulator's vexo_sim_library_mark, bound at start-up (BIND_NOW), so that
# the loader refuses to start it against any other library of that name.
string(REPLACE "|" ";" programs "${PROGRAMS}")
string(REPLACE "|" ";" clients "${CLIENTS}")
if(NOT programs)
  message(FATAL_ERROR "no test program to check")
endif()

function(read_dynamic program out)
  execute_process(COMMAND ${READELF} -dW -rW ${program} OUTPUT_VARIABLE text
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "readelf failed on ${program}")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

set(faults "")
foreach(program IN LISTS programs)
  read_dynamic(${program} dynamic)
  if(dynamic MATCHES "\\(NEEDED\\)[^\n]*\\[[^]\n]*libMoVexoDll[^]\n]*\\]")
    string(APPEND faults "${program} needs a libMoVexoDll: the loader may find a real library for it\n")
  endif()
endforeach()
foreach(client IN LISTS clients)
  read_dynamic(${client} dynamic)
  if(NOT dynamic MATCHES "\\(NEEDED\\)[^\n]*\\[libMoVexoDll\\.so\\]")
    string(APPEND faults "${client} does not need libMoVexoDll.so, but is marked as its client\n")
  endif()
  # A relocation against a data symbol is applied at start-up, lazy binding
  # or not (in a position-independent executable, usually a copy relocation).
  if(NOT dynamic MATCHES "\n[0-9a-f]+ +[0-9a-f]+ +R_[A-Z0-9_]+ +[0-9a-f]+ +vexo_sim_library_mark")
    string(APPEND faults "${client} does not need vexo_sim_library_mark: it would start against any library\n")
  endif()
  if(NOT dynamic MATCHES "\\(FLAGS(_1)?\\)[^\n]*NOW")
    string(APPEND faults "${client} is not linked with -z now\n")
  endif()
endforeach()
if(faults)
  message(FATAL_ERROR "${faults}")
endif()
