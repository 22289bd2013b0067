# The locking marks of framework/ThreadSafety.h checked under clang's
# thread-safety analysis: each case of Marks.cpp either compiles with
# -Wthread-safety -Werror or is refused with the diagnostic named here, so a
# mark that stopped meaning anything (or a lock the analysis stopped seeing)
# fails. Run with cmake -P; every input is a -D:
#   CLANG        clang++ 14
#   SOURCE_DIR   the project's source tree
cmake_minimum_required(VERSION 3.25)
foreach(input CLANG SOURCE_DIR)
  if(NOT DEFINED ${input})
    message(FATAL_ERROR "ThreadSafetyMarks.cmake needs -D${input}=...")
  endif()
endforeach()

# Case number, then what clang must say; nothing: it compiles.
set(cases
  "0|"
  "1|reading variable 'value_' requires holding mutex 'capabilityOf(mutex_)'"
  "2|reading variable 'value_' requires holding mutex 'capabilityOf(mutex_)'"
  "3|reading variable 'value_' requires holding mutex 'capabilityOf(mutex_)'"
  "4|calling function 'read' requires holding mutex 'capabilityOf(mutex_)'"
  "5|reading variable 'value_' requires holding mutex 'mutex_'"
  "6|cannot call function 'outside' while mutex 'mutex_' is held"
  "7|mutex 'mutex_' is still held at the end of function")
set(labels
  "a std::mutex field's guarded field read under Lock, after UniqueLock's wait, handed over"
  "a std::mutex field's guarded field read without its lock"
  "read after UniqueLock::unlock()"
  "read after a function marked to release the lock was handed it"
  "a function that requires the lock called without it"
  "a Mutex's guarded field read without its lock"
  "a function that takes the lock itself called with it held"
  "a lock left held")

foreach(case label IN ZIP_LISTS cases labels)
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 number)
  list(LENGTH fields count)
  set(expected "")
  if(count GREATER 1)
    list(GET fields 1 expected)
  endif()
  execute_process(
    COMMAND ${CLANG} -std=c++17 -Wall -Wextra -Wthread-safety -Werror -fsyntax-only
      -I${SOURCE_DIR} -DCASE=${number} ${CMAKE_CURRENT_LIST_DIR}/Marks.cpp
    RESULT_VARIABLE status
    OUTPUT_VARIABLE output
    ERROR_VARIABLE output)
  if(expected STREQUAL "")
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "${label}: refused, but must compile:\n${output}")
    endif()
  else()
    string(FIND "${output}" "${expected}" at)
    if(status EQUAL 0 OR at EQUAL -1)
      message(FATAL_ERROR "${label}: must be refused with \"${expected}\", but clang said:\n${output}")
    endif()
  endif()
  message(STATUS "${label}: as expected")
endforeach()
