# Installs the whole build tree into one fresh prefix and compiles every C++
# block of README.md against it through pkg-config, as a reader would copy
# it: each ```cpp block is a unit of its own, unless its first line is
# "// Continues the program above.", which appends it to the unit before. A
# unit with a main() is linked and run, and must exit 0; any other is
# compiled alone. Every unit that fails is named by the README line its
# first block starts at. Run with cmake -P; every input is a -D:
#   README        the README.md to read
#   BUILD_DIR     the project's build tree (already built, stand-ins bundled)
#   WORK_DIR      scratch directory, wiped first
#   and the consumer inputs of PackageSupport.cmake.
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/PackageSupport.cmake)
require_inputs(README BUILD_DIR WORK_DIR LIBDIR CXX_COMPILER PKG_CONFIG)

set(host_flags -std=c++17 -Wall -Wextra -Wpedantic -Werror)
set(continues "// Continues the program above.")

set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR}/units)
run("install" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
set(ENV{PKG_CONFIG_PATH} ${prefix}/${LIBDIR}/pkgconfig)
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
pkg_config_flags(pc_flags)
set(ENV{LD_LIBRARY_PATH} ${prefix}/${LIBDIR})
separate_arguments(cxx_flags UNIX_COMMAND "${CXX_FLAGS}")
separate_arguments(link_flags UNIX_COMMAND "${EXE_LINKER_FLAGS}")

# The blocks, in order: the text between a line "```cpp" and the next line
# "```", and the README line it starts on. Read with string(FIND), since C++
# (its `;` and brackets) does not survive a CMake list.
file(READ ${README} text)
set(units 0)
set(rest "${text}")
set(line 1)
while(TRUE)
  string(FIND "${rest}" "\n```cpp\n" open)
  if(open EQUAL -1)
    break()
  endif()
  math(EXPR body_at "${open} + 8")
  string(SUBSTRING "${rest}" 0 ${body_at} before)
  string(REGEX MATCHALL "\n" newlines "${before}")
  list(LENGTH newlines count)
  math(EXPR line "${line} + ${count}")
  string(SUBSTRING "${rest}" ${body_at} -1 rest)
  string(FIND "${rest}" "\n```\n" close)
  if(close EQUAL -1)
    message(FATAL_ERROR "${README}:${line}: a ```cpp block is never closed")
  endif()
  math(EXPR close_at "${close} + 1")
  string(SUBSTRING "${rest}" 0 ${close_at} block)
  string(SUBSTRING "${rest}" ${close_at} -1 rest)
  string(REGEX MATCHALL "\n" newlines "${block}")
  list(LENGTH newlines count)
  string(FIND "${block}" "${continues}\n" mark)
  if(mark EQUAL 0)
    if(units EQUAL 0)
      message(FATAL_ERROR "${README}:${line}: the first block continues no program")
    endif()
    string(APPEND unit_${units} "${block}")
  else()
    math(EXPR units "${units} + 1")
    set(unit_${units} "${block}")
    set(unit_${units}_line ${line})
  endif()
  math(EXPR line "${line} + ${count}")
endwhile()
if(units EQUAL 0)
  message(FATAL_ERROR "${README} has no ```cpp block")
endif()

set(failures "")
foreach(unit RANGE 1 ${units})
  set(where "README.md:${unit_${unit}_line}")
  set(source ${WORK_DIR}/units/unit-${unit}.cpp)
  file(WRITE ${source} "${unit_${unit}}")
  string(REGEX MATCH "\nint main\\(" has_main "\n${unit_${unit}}")
  if(NOT has_main)
    execute_process(
      COMMAND ${CXX_COMPILER} ${host_flags} ${cxx_flags} -c ${source} ${pc_flags}
        -o ${WORK_DIR}/units/unit-${unit}.o
      RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(status EQUAL 0)
      message(STATUS "${where}: compiles (no main(), not run)")
    else()
      string(APPEND failures "\n${where} does not compile:\n${out}${err}")
    endif()
    continue()
  endif()
  set(program ${WORK_DIR}/units/unit-${unit})
  execute_process(
    COMMAND ${CXX_COMPILER} ${host_flags} ${cxx_flags} ${source} ${pc_flags} ${link_flags}
      -o ${program}
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    string(APPEND failures "\n${where} does not compile:\n${out}${err}")
    continue()
  endif()
  execute_process(COMMAND ${program} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    string(APPEND failures "\n${where} compiles, but exits with ${status}:\n${out}${err}")
    continue()
  endif()
  string(STRIP "${out}" out)
  message(STATUS "${where}: compiles and runs: ${out}")
endforeach()
if(failures)
  message(FATAL_ERROR "README.md's C++ blocks, built against the install:${failures}")
endif()
message(STATUS "${units} programs of README.md built against the install")
