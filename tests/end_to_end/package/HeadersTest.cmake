# Installs the whole build tree into one fresh prefix and compiles every
# header installed there alone, as a host project with strict warnings would
# include it: through -I<prefix>/<includedir> only (and the include folders of
# Boost and Poco), with HOST_FLAGS. The headers are those found in the
# installed tree, so a header added to the library or to the framework is
# covered without a change here. Every header that fails is named. Run with
# cmake -P; every input is a -D:
#   BUILD_DIR        the project's build tree (already built, stand-ins bundled)
#   WORK_DIR         scratch directory, wiped first
#   INCLUDEDIR       the install's relative header folder
#   CXX_COMPILER     the build tree's compiler
#   SYSTEM_INCLUDES  Boost's and Poco's include folders, `|`-separated (may be
#                    empty when the compiler searches them already)
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/PackageSupport.cmake)
require_inputs(BUILD_DIR WORK_DIR INCLUDEDIR CXX_COMPILER)

set(host_flags -std=c++17 -Wall -Wextra -Wpedantic -Wshadow -Werror)

set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
run("install" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

set(include_dir ${prefix}/${INCLUDEDIR})
file(GLOB_RECURSE headers RELATIVE ${include_dir} ${include_dir}/*)
list(SORT headers)
if(NOT headers)
  message(FATAL_ERROR "no header installed in ${include_dir}")
endif()
string(REPLACE "|" ";" system_includes "${SYSTEM_INCLUDES}")
list(TRANSFORM system_includes PREPEND -isystem)

set(failures "")
foreach(header IN LISTS headers)
  # One source file that includes the header as a host would, <folder/name.h>.
  string(MAKE_C_IDENTIFIER ${header} name)
  set(source ${WORK_DIR}/sources/${name}.cpp)
  file(WRITE ${source} "#include <${header}>\n")
  execute_process(
    COMMAND ${CXX_COMPILER} ${host_flags} -fsyntax-only -I${include_dir} ${system_includes}
      ${source}
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(status EQUAL 0)
    message(STATUS "${header}: compiles alone")
  else()
    string(APPEND failures "\n${header} does not compile alone:\n${out}${err}")
  endif()
endforeach()
list(LENGTH headers count)
if(failures)
  string(JOIN " " flags ${host_flags})
  message(FATAL_ERROR "Installed headers that fail under ${flags}:${failures}")
endif()
message(STATUS "${count} installed headers compile alone")
