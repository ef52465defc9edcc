# Runs every case of first_use_status as the first call of a process of its own.
#   cmake -DPROGRAM=... [-DEMULATOR=wine-run.sh;PREFIX] -DWORK=DIR -P first_use_status.cmake
# The cases' files are written by one process and each case runs in another, so nothing
# the library or its runtime sets up on first use has been set up before the case runs.
foreach(var PROGRAM WORK)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "${var} is not set")
  endif()
endforeach()
set(run ${EMULATOR} ${PROGRAM})

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
# The program is given a relative folder: the same text is a path under Wine and natively.
execute_process(COMMAND ${run} list WORKING_DIRECTORY ${WORK}
                OUTPUT_VARIABLE cases RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "listing the cases failed (${rc})")
endif()
string(REPLACE "\r" "" cases "${cases}")
string(STRIP "${cases}" cases)
string(REPLACE "\n" ";" cases "${cases}")
list(LENGTH cases count)
if(count EQUAL 0)
  message(FATAL_ERROR "no cases listed")
endif()

file(MAKE_DIRECTORY ${WORK}/files)
execute_process(COMMAND ${run} write files WORKING_DIRECTORY ${WORK} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "writing the cases' files failed (${rc})")
endif()

set(failed 0)
foreach(case IN LISTS cases)
  execute_process(COMMAND ${run} run files ${case} WORKING_DIRECTORY ${WORK}
                  OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
  string(REPLACE "\r" "" out "${out}")
  string(STRIP "${out}" out)
  if(rc EQUAL 0)
    message(STATUS "${out}")
  else()
    message(STATUS "FAILED ${case} (exit ${rc}): ${out} ${err}")
    math(EXPR failed "${failed} + 1")
  endif()
endforeach()
if(failed GREATER 0)
  message(FATAL_ERROR "${failed} of ${count} first calls left the wrong last-error value")
endif()
message(STATUS "all ${count} first calls left the expected last-error value")
