# keystow_find_product_runs(SEVERITY FILE...): a message of SEVERITY for
# each CMake list among FILE... that runs the product keystow in a test;
# the tests run ${KEYSTOW_TEST_PROGRAM}, which carries the simulator.
# Run with cmake -P, it checks FILES (a list separated by "|") with
# FATAL_ERROR.
#
# A line that ends with the comment "# runs where no client library can be
# found" is let through: its script runs the product only in a mount
# namespace that hides every libMoVexoDll the loader could find, and under
# vexo-sim exec (tests/e2e/no_client_library.sh).
function(keystow_find_product_runs severity)
  foreach(_list IN LISTS ARGN)
    file(STRINGS ${_list} _product_lines REGEX "TARGET_FILE(_DIR)?:keystow(_installed)?>")
    list(FILTER _product_lines EXCLUDE REGEX "# runs where no client library can be found$")
    if(_product_lines)
      message(${severity} "${_list} runs the product keystow in a test; use \${KEYSTOW_TEST_PROGRAM}:\n"
                          "${_product_lines}")
    endif()
  endforeach()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE)
  string(REPLACE "|" ";" _files "${FILES}")
  keystow_find_product_runs(FATAL_ERROR ${_files})
endif()
