# Installs the whole build tree into one fresh prefix and builds hosts of
# several standards and standard-library modes against it through pkg-config
# alone, as `c++ -std=... app.cpp $(pkg-config --cflags --libs ...)` would:
# pkg-config must give absolute, normal folders and no -std (the host's
# standard is its own choice). Each case below either builds and runs the
# consumer, or is stopped by the headers with exactly one #error, the first
# error reported, naming its cause. Run with cmake -P; every input is a -D:
#   BUILD_DIR       the project's build tree (already built, stand-ins bundled)
#   WORK_DIR        scratch directory, wiped first
#   CLANG_COMPILER  clang++, if there is one (optional)
#   and the consumer inputs of PackageSupport.cmake.
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/PackageSupport.cmake)
require_inputs(BUILD_DIR WORK_DIR CONSUMER_DIR LIBDIR CXX_COMPILER PKG_CONFIG)

set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
run("install" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
set(ENV{PKG_CONFIG_PATH} ${prefix}/${LIBDIR}/pkgconfig)
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
pkg_config_flags(pc_flags)
set(ENV{LD_LIBRARY_PATH} ${prefix}/${LIBDIR})

# The host's standard must survive the flags that follow it: with C++20 the
# headers are compiled as C++20.
set(probe ${WORK_DIR}/probe.cpp)
file(WRITE ${probe} "#include <hitchhiker/HitchhikerServiceImpl.h>
static_assert(__cplusplus == 202002L, \"the host's -std=c++20 was overridden\");
int main() { return 0; }
")

# The cases: <case>_flags, the host's flags, given before pkg-config's;
# <case>_error, a text the one #error must contain, or empty if the consumer
# must build and run.
set(cases cxx14 cxx17 cxx20 glibcxx_debug glibcxx_assertions no_exceptions)
set(cxx14_flags -std=c++14)
set(cxx14_error "need C++17 or later")
set(cxx17_flags -std=c++17)
set(cxx17_error "")
set(cxx20_flags -std=c++20)
set(cxx20_error "")
set(glibcxx_debug_flags -std=c++17 -D_GLIBCXX_DEBUG)
set(glibcxx_debug_error "without _GLIBCXX_DEBUG")
set(no_exceptions_flags -std=c++17 -fno-exceptions)
set(no_exceptions_error "need C++ exceptions")
# clang, where there is one, for the refusal it would otherwise not make (it
# builds such a host, whose first refusal calls std::terminate): only
# compiled, with none of the build's own flags (<case>_compiler).
if(CLANG_COMPILER)
  list(APPEND cases clang_no_exceptions)
  set(clang_no_exceptions_compiler ${CLANG_COMPILER})
  set(clang_no_exceptions_flags -std=c++17 -fno-exceptions)
  set(clang_no_exceptions_error "need C++ exceptions")
endif()
# Checks that change no layout are the host's to choose.
set(glibcxx_assertions_flags -std=c++17 -D_GLIBCXX_ASSERTIONS)
set(glibcxx_assertions_error "")

separate_arguments(cxx_flags UNIX_COMMAND "${CXX_FLAGS}")
separate_arguments(link_flags UNIX_COMMAND "${EXE_LINKER_FLAGS}")
set(failures "")
foreach(case IN LISTS cases)
  set(program ${WORK_DIR}/consumer-${case})
  set(compiler ${CXX_COMPILER} ${${case}_flags} ${cxx_flags})
  set(link ${link_flags})
  if(${case}_compiler)
    set(compiler ${${case}_compiler} ${${case}_flags})
    set(link "")
  endif()
  execute_process(
    COMMAND ${compiler} ${CONSUMER_DIR}/main.cpp ${pc_flags} ${link} -o ${program}
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  # g++ gives `error: #error "<text>"`, clang `error: "<text>"`.
  string(REGEX MATCHALL "[^\n]*error: (#error )?\"[^\n]*" hash_errors "${err}")
  list(LENGTH hash_errors hash_error_count)
  string(REGEX MATCH "[^\n]*error: [^\n]*" first_error "${err}")
  if(NOT "${${case}_error}" STREQUAL "")
    string(FIND "${hash_errors}" "${${case}_error}" named)
    if(status EQUAL 0)
      string(APPEND failures "\n${case}: built, but the headers must stop it")
    elseif(NOT hash_error_count EQUAL 1)
      string(APPEND failures "\n${case}: ${hash_error_count} #error, not one:\n${err}")
    elseif(NOT first_error STREQUAL hash_errors)
      string(APPEND failures "\n${case}: the #error is not the first error:\n${err}")
    elseif(named EQUAL -1)
      string(APPEND failures "\n${case}: the #error does not say '${${case}_error}':\n${err}")
    else()
      message(STATUS "${case}: stopped: ${hash_errors}")
    endif()
    continue()
  endif()
  if(NOT status EQUAL 0)
    string(APPEND failures "\n${case}: did not build:\n${out}${err}")
    continue()
  endif()
  execute_process(COMMAND ${program} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    string(APPEND failures "\n${case}: did not run (${status}):\n${out}${err}")
    continue()
  endif()
  message(STATUS "${case}: built and ran: ${out}")
endforeach()

execute_process(
  COMMAND ${CXX_COMPILER} -std=c++20 ${cxx_flags} ${probe} ${pc_flags} ${link_flags}
    -o ${WORK_DIR}/probe
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  string(APPEND failures "\nthe C++20 probe did not build:\n${out}${err}")
endif()

if(failures)
  message(FATAL_ERROR "Hosts built through pkg-config:${failures}")
endif()
message(STATUS "every host built as its standard and mode require")
