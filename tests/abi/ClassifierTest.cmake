# scripts/abi-check's verdict on small before/after pairs of a library
# (AbiProbe.cpp.in, each change one macro): additions pass, a member
# function added to an existing class included (abidiff's status 4, read from
# its report); a field, a virtual function, a removed function and a return
# type changed under the same symbol (status 4 alone too) fail. Run with
# cmake -P; every input is a -D:
#   ABI_CHECK     scripts/abi-check
#   CXX_COMPILER  the compiler
#   WORK_DIR      scratch directory, wiped first
cmake_minimum_required(VERSION 3.25)
foreach(required ABI_CHECK CXX_COMPILER WORK_DIR)
  if(NOT ${required})
    message(FATAL_ERROR "${required} is not set")
  endif()
endforeach()
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
# A .cpp of its own in the scratch folder, so that clang-tidy and the format
# check, which take the tracked .cpp files, leave the probe alone.
configure_file(${CMAKE_CURRENT_LIST_DIR}/AbiProbe.cpp.in ${WORK_DIR}/probe.cpp COPYONLY)

# probe(NAME DEFINITIONS...): WORK_DIR/NAME/libprobe.so, built with them.
function(probe name)
  file(MAKE_DIRECTORY ${WORK_DIR}/${name})
  list(TRANSFORM ARGN PREPEND -D)
  execute_process(
    COMMAND ${CXX_COMPILER} -std=c++17 -shared -fPIC -g -O0 -fvisibility=hidden ${ARGN}
      ${WORK_DIR}/probe.cpp -o ${WORK_DIR}/${name}/libprobe.so
    RESULT_VARIABLE status ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "the probe ${name} did not build:\n${err}")
  endif()
endfunction()

# The cases: <case>_change, the macro of the change; <case>_verdict, the word
# of abi-check's verdict line.
set(cases unchanged added_function added_method added_field added_virtual removed_function
  changed_return)
set(unchanged_change "")
set(unchanged_verdict compatible)
set(added_function_change PROBE_ADD_FUNCTION)
set(added_function_verdict compatible)
set(added_method_change PROBE_ADD_METHOD)
set(added_method_verdict compatible)
set(added_field_change PROBE_ADD_FIELD)
set(added_field_verdict incompatible)
set(added_virtual_change PROBE_ADD_VIRTUAL)
set(added_virtual_verdict incompatible)
set(removed_function_change PROBE_REMOVE_FUNCTION)
set(removed_function_verdict incompatible)
set(changed_return_change PROBE_CHANGE_RETURN)
set(changed_return_verdict incompatible)

probe(before)
set(failures "")
foreach(case IN LISTS cases)
  probe(${case} ${${case}_change})
  execute_process(
    COMMAND ${ABI_CHECK} --compare ${WORK_DIR}/before/libprobe.so ${WORK_DIR}/${case}/libprobe.so
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  string(REGEX MATCH "abi-check: libprobe.so: (compatible|incompatible):[^\n]*" verdict
    "${out}${err}")
  set(said "${CMAKE_MATCH_1}")
  if(${case}_verdict STREQUAL "compatible")
    set(want_status 0)
  else()
    set(want_status 1)
  endif()
  if(NOT said STREQUAL ${case}_verdict OR NOT status EQUAL want_status)
    string(APPEND failures "\n${case}: expected ${${case}_verdict} (status ${want_status}), "
      "got status ${status}:\n${out}${err}")
  else()
    message(STATUS "${case}: ${verdict}")
  endif()
endforeach()
if(failures)
  message(FATAL_ERROR "abi-check's verdicts:${failures}")
endif()
