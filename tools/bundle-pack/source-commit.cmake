# Writes the source commit (40 lower-case hex digits) to OUTPUT, touching the
# file only when the commit changed. Outside a git checkout the commit is all
# zeros, which still has the required form.
execute_process(
  COMMAND git -C "${SOURCE_DIR}" rev-parse HEAD
  OUTPUT_VARIABLE commit
  OUTPUT_STRIP_TRAILING_WHITESPACE
  ERROR_QUIET
  RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR NOT commit MATCHES "^[0-9a-f]+$")
  set(commit "0000000000000000000000000000000000000000")
endif()
string(LENGTH "${commit}" length)
if(NOT length EQUAL 40)
  set(commit "0000000000000000000000000000000000000000")
endif()
set(old "")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
endif()
if(NOT old STREQUAL "${commit}\n")
  file(WRITE "${OUTPUT}" "${commit}\n")
endif()
