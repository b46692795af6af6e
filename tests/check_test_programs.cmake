# Checks with readelf (READELF) that no program of PROGRAMS (a list separated
# by "|") needs a libMoVexoDll of any name or calls dlopen or dlmopen,
# through which it could load one: each carries the simulator inside it and
# binds its calls (client_library_linked.cpp). Each of CLIENTS, a client of
# the shared simulator, needs libMoVexoDll.so: it is what they test, and
# they run only under vexo-sim exec's guard.
string(REPLACE "|" ";" programs "${PROGRAMS}")
string(REPLACE "|" ";" clients "${CLIENTS}")
if(NOT programs)
  message(FATAL_ERROR "no test program to check")
endif()

function(read_dynamic program out)
  execute_process(COMMAND ${READELF} -dW -rW --dyn-syms ${program} OUTPUT_VARIABLE text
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
  # A dynamic symbol that the program takes from elsewhere: Num, Value, Size,
  # Type, Bind, Vis, then UND and the name.
  if(dynamic MATCHES "\n *[0-9]+: [0-9a-f]+ +[0-9]+ [A-Z]+ +[A-Z]+ +[A-Z]+ +UND (dlm?open)[@ \n]")
    string(APPEND faults "${program} calls ${CMAKE_MATCH_1}: it may load a client library, the real one included\n")
  endif()
endforeach()
foreach(client IN LISTS clients)
  read_dynamic(${client} dynamic)
  if(NOT dynamic MATCHES "\\(NEEDED\\)[^\n]*\\[libMoVexoDll\\.so\\]")
    string(APPEND faults "${client} does not need libMoVexoDll.so, but is marked as its client\n")
  endif()
endforeach()
if(faults)
  message(FATAL_ERROR "${faults}")
endif()
