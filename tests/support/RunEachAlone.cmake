# SPDX-License-Identifier: MIT
# Runs every function of a Qt Test program in a process of its own, last first, so
# that no test passes only because an earlier one in the same process set something
# up (a loaded table, a registered resource, a language).
#   cmake -DPROGRAM=<test program> -P RunEachAlone.cmake
execute_process(COMMAND ${PROGRAM} -functions OUTPUT_VARIABLE listing RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} -functions failed: ${status}")
endif()
string(REGEX MATCHALL "[A-Za-z_][A-Za-z0-9_]*\\(\\)" functions "${listing}")
list(REVERSE functions)
list(LENGTH functions count)
if(count EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} lists no test functions")
endif()
set(failed)
foreach(function IN LISTS functions)
  string(REPLACE "()" "" function "${function}")
  execute_process(COMMAND ${PROGRAM} ${function} OUTPUT_VARIABLE out ERROR_VARIABLE out
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message("${out}")
    list(APPEND failed ${function})
  endif()
endforeach()
if(failed)
  message(FATAL_ERROR "failed when run alone: ${failed}")
endif()
message(STATUS "${count} functions passed, each in a process of its own")
