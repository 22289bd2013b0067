# Installs the whole build tree into one fresh prefix and builds from it,
# through pkg-config, a host's plug-in with a JSON form of its own
# (jsonplugin/JsonPlugin.cpp: its own message type written and read through
# the framework's JsonSerializer, so through Poco, and the library's
# QueueHitchhiker form registered too), then loads, runs and unloads it from a
# plain C loader that links neither the framework, the library, Poco nor the
# C++ runtime (jsonplugin/PluginLoader.c). Linked with a version script that
# exports its entry point alone (jsonplugin/plugin.map), the plug-in must be
# gone after each of 1,000 dlclose() calls (dlopen() with RTLD_NOLOAD finds
# nothing, /proc/self/maps names neither it nor a connector library) and the
# resident set must stay flat (judged only without a sanitizer, whose runtime
# keeps memory of its own per load).
#
# Why the script: under such a loader the plug-in's dlopen() loads libstdc++
# (and Poco) into the plug-in's own scope, after the plug-in, so their own
# references to code that the plug-in defines too, exported as weak template
# instances, bind to the plug-in's copies: libstdc++'s to
# std::string::_M_construct<const char*>, which a plug-in that builds strings
# from literals (as JSON code naming its members does) defines, Poco's to its
# Dynamic::VarHolderImpl<T> and Any::Holder<T>. libstdc++ defines GNU-unique
# symbols and is never unloaded, and glibc never unloads what such an object
# has bound to: the plug-in stays mapped, and with it the libraries it needs,
# however it was compiled (-fno-gnu-unique does not help). A loader that links
# libstdc++ itself, as any C++ host does, has those references bound before
# any plug-in comes, and the same plug-in unloads. The test checks both, so
# that the script is known to be what unloads the plug-in under a C loader;
# where the loader starts with libstdc++ anyway (AddressSanitizer's build:
# UndefinedBehaviorSanitizer's runtime needs it), the plug-in without the
# script is expected to unload too.
#
# Run with cmake -P; every input is a -D:
#   BUILD_DIR       the project's build tree (already built, stand-ins bundled)
#   WORK_DIR        scratch directory, wiped first
#   PLUGIN_DIR      jsonplugin/ beside this file
#   READELF         readelf
#   C_COMPILER      the C compiler for the loader (the build compiler's own
#                   family, so that a sanitizer's runtime is the same)
#   CLANG_COMPILER  clang++, if there is one (optional; used without a sanitizer)
#   and the consumer inputs of PackageSupport.cmake (SHARED_LINKER_FLAGS too).
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/PackageSupport.cmake)
require_inputs(BUILD_DIR WORK_DIR PLUGIN_DIR READELF C_COMPILER LIBDIR CXX_COMPILER PKG_CONFIG)

set(loads 1000)
set(warm_loads 100)
# A plug-in left mapped, or memory kept per load, grows the resident set by
# tens of KiB a load: 900 loads would pass this many times.
set(max_growth_kib 2048)
set(sanitized FALSE)
if(CXX_FLAGS MATCHES "-fsanitize=")
  set(sanitized TRUE)
  set(max_growth_kib -)
endif()
# The loader's exit status when the plug-in or a connector library is still
# there after a dlclose() (PluginLoader.c).
set(still_mapped 3)

set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
run("install" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
set(ENV{PKG_CONFIG_PATH} ${prefix}/${LIBDIR}/pkgconfig)
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
pkg_config_flags(pc_flags)
set(ENV{LD_LIBRARY_PATH} ${prefix}/${LIBDIR})

separate_arguments(cxx_flags UNIX_COMMAND "${CXX_FLAGS}")
separate_arguments(exe_link_flags UNIX_COMMAND "${EXE_LINKER_FLAGS}")
separate_arguments(shared_link_flags UNIX_COMMAND "${SHARED_LINKER_FLAGS}")

set(failures "")

# The loader: plain C, linked against libc (and a sanitizer's runtime) alone.
set(loader ${WORK_DIR}/plugin_loader)
run("building the loader" ${C_COMPILER} -std=c11 -Wall -Wextra -Wpedantic -Werror ${cxx_flags}
  ${PLUGIN_DIR}/PluginLoader.c ${exe_link_flags} -ldl -o ${loader})
run("readelf" ${READELF} --dynamic --wide ${loader})
string(REGEX MATCHALL "Shared library: \\[[^]\n]*\\]" needed "${run_output}")
foreach(library IN LISTS needed)
  if(library MATCHES "stdc\\+\\+|connector|Poco")
    string(APPEND failures "\nthe C loader needs ${library}")
  endif()
endforeach()

# Whether the loader starts with libstdc++ (a sanitizer's runtime may need
# it), as the loader's ldd would say.
execute_process(COMMAND ${CMAKE_COMMAND} -E env LD_TRACE_LOADED_OBJECTS=1 ${loader}
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "listing the loader's libraries failed (${status}):\n${out}${err}")
endif()
set(starts_with_libstdcxx FALSE)
if(out MATCHES "libstdc\\+\\+")
  set(starts_with_libstdcxx TRUE)
  message(STATUS "the loader starts with libstdc++ (a sanitizer's runtime needs it)")
endif()
run("the compiler's libstdc++" ${CXX_COMPILER} -print-file-name=libstdc++.so.6)
string(STRIP "${run_output}" libstdcxx)

run("the compiler's macros" ${CXX_COMPILER} -dM -E -x c++ /dev/null)
set(gnu_unique_flag "")
if(NOT run_output MATCHES "#define __clang__ ")
  set(gnu_unique_flag -fno-gnu-unique)
endif()

# The plug-in's objects: <object>_compiler compiles it. README's advice,
# -fno-gnu-unique (with g++), and without it:
set(objects advised plain)
set(advised_compiler ${CXX_COMPILER} ${gnu_unique_flag} ${cxx_flags})
set(plain_compiler ${CXX_COMPILER} ${cxx_flags})

# The cases: <case>_object linked, with the version script if <case>_script,
# and loaded by the C loader, with libstdc++ preloaded if <case>_preload.
# <case>_expect is `unloads` (1,000 loads, each gone after its dlclose(),
# memory flat) or `stays` (still there after the first dlclose()).
set(cases script script_alone no_script)
set(script_object advised)
set(script_script ON)
set(script_expect unloads)
# The script alone: it makes every other symbol local, GNU-unique ones
# included, so no flag is needed.
set(script_alone_object plain)
set(script_alone_script ON)
set(script_alone_expect unloads)
# Without the script, libstdc++ keeps the plug-in: unless the loader starts
# with it.
set(no_script_object advised)
set(no_script_script OFF)
set(no_script_expect stays)
if(starts_with_libstdcxx)
  set(no_script_expect unloads)
endif()
# clang, where there is one, alike; and a C++ host's case, libstdc++ loaded
# first. Neither under a sanitizer: clang's runtime would be another
# compiler's than the loader's and the libraries', and a preloaded library
# would come before the sanitizer's runtime, which must be first.
if(NOT sanitized)
  list(APPEND cases no_script_cxx_host)
  set(no_script_cxx_host_object advised)
  set(no_script_cxx_host_script OFF)
  set(no_script_cxx_host_preload ${libstdcxx})
  set(no_script_cxx_host_expect unloads)
endif()
if(CLANG_COMPILER AND NOT sanitized)
  list(APPEND objects clang)
  set(clang_compiler ${CLANG_COMPILER} ${cxx_flags})
  list(APPEND cases clang_script clang_no_script)
  set(clang_script_object clang)
  set(clang_script_script ON)
  set(clang_script_expect unloads)
  set(clang_no_script_object clang)
  set(clang_no_script_script OFF)
  set(clang_no_script_expect stays)
elseif(CLANG_COMPILER)
  message(STATUS "clang's plug-ins are not built under a sanitizer")
endif()

foreach(object IN LISTS objects)
  run("compiling the ${object} plug-in" ${${object}_compiler} -std=c++17 -fPIC
    ${pc_flags} -c ${PLUGIN_DIR}/JsonPlugin.cpp -o ${WORK_DIR}/json-plugin-${object}.o)
endforeach()

foreach(case IN LISTS cases)
  set(plugin ${WORK_DIR}/json-plugin-${case}.so)
  set(link ${${${case}_object}_compiler})
  list(POP_FRONT link linker)
  if(${case}_script)
    list(APPEND link -Wl,--version-script=${PLUGIN_DIR}/plugin.map)
  endif()
  execute_process(
    COMMAND ${linker} -shared ${link} ${WORK_DIR}/json-plugin-${${case}_object}.o ${pc_flags}
      ${shared_link_flags} -o ${plugin}
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    string(APPEND failures "\n${case}: the plug-in did not link:\n${out}${err}")
    continue()
  endif()
  if(${case}_script)
    # What the plug-in defines for others: plugin_run() alone.
    run("readelf" ${READELF} --dyn-syms --wide ${plugin})
    string(REGEX MATCHALL "\n[^\n]* (FUNC|OBJECT|TLS|IFUNC|NOTYPE) [^\n]*" defined "${run_output}")
    list(FILTER defined EXCLUDE REGEX " UND ")
    list(TRANSFORM defined REPLACE ".* " "")
    if(NOT defined STREQUAL "plugin_run")
      string(APPEND failures "\n${case}: the plug-in exports [${defined}], not plugin_run alone")
    endif()
  endif()
  set(run_loader ${loader})
  if(${case}_preload)
    set(run_loader ${CMAKE_COMMAND} -E env LD_PRELOAD=${${case}_preload} ${loader})
  endif()
  if(${case}_expect STREQUAL "unloads")
    execute_process(COMMAND ${run_loader} ${plugin} ${loads} ${warm_loads} ${max_growth_kib}
      RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(status EQUAL 0)
      message(STATUS "${case}: ${out}")
    else()
      string(APPEND failures "\n${case}: the plug-in did not unload (${status}):\n${out}${err}")
    endif()
  else()
    execute_process(COMMAND ${run_loader} ${plugin} 2 1 -
      RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(status EQUAL still_mapped)
      message(STATUS "${case}: stays mapped, as expected")
    else()
      string(APPEND failures "\n${case}: expected to stay mapped after dlclose(), the loader "
        "ended with status ${status}:\n${out}${err}")
    endif()
  endif()
endforeach()

if(failures)
  message(FATAL_ERROR "A plug-in with a JSON form of its own, under a C loader:${failures}")
endif()
