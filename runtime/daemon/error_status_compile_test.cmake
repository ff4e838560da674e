# Plants a code of Agent management that has a name but no status, and
# compiles the Daemon's status table with it: the compile must fail, naming
# the planted code in the switch and failing the table's constant check. The
# table as it is must compile with the same command, so that the failure is
# the plant's and not the command's.
#
# cmake -DCXX=<compiler> -DSOURCE_DIR=<tree> -DWORK_DIR=<scratch> -P <this file>
foreach(var CXX SOURCE_DIR WORK_DIR)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "${var} is not set")
  endif()
endforeach()

set(header runtime/agents/agents_error_code.h)
file(READ ${SOURCE_DIR}/${header} text)
# The plant sorts right after the first code, so the header's own checks
# (names in order, one per enumerator) still hold.
set(planted "${text}")
foreach(line "  kActorMismatch,\n" "    \"actor_mismatch\",\n")
  string(REPLACE "Mismatch" "MismatchPlanted" plant_line "${line}")
  string(REPLACE "mismatch" "mismatch_planted" plant_line "${plant_line}")
  set(before "${planted}")
  string(REPLACE "${line}" "${line}${plant_line}" planted "${planted}")
  if(planted STREQUAL before)
    message(FATAL_ERROR "could not plant a code in ${header}: no line ${line}")
  endif()
endforeach()
file(REMOVE_RECURSE ${WORK_DIR})
file(WRITE ${WORK_DIR}/${header} "${planted}")

set(table ${SOURCE_DIR}/runtime/daemon/error_status.cpp)
execute_process(COMMAND ${CXX} -std=c++20 -fsyntax-only -I${SOURCE_DIR} ${table}
                RESULT_VARIABLE as_is ERROR_VARIABLE as_is_errors)
if(NOT as_is EQUAL 0)
  message(FATAL_ERROR "the status table as it is does not compile:\n${as_is_errors}")
endif()

execute_process(COMMAND ${CXX} -std=c++20 -fsyntax-only -I${WORK_DIR} -I${SOURCE_DIR} ${table}
                RESULT_VARIABLE with_plant ERROR_VARIABLE errors)
if(with_plant EQUAL 0)
  message(FATAL_ERROR "a code without a status compiled")
endif()
foreach(expected "kActorMismatchPlanted" "every_code_has_a_status")
  string(FIND "${errors}" "${expected}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the compile failed without naming ${expected}:\n${errors}")
  endif()
endforeach()
