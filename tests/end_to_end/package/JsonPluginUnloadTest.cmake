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
# Why the script: under such a loader the plug-in's dlopen() loads Poco and
# libstdc++ into the plug-in's own scope, after the plug-in, so their
# references to the template code and type-info that the plug-in also defines
# (Poco::Dynamic::VarHolderImpl<T>, Poco::Any::Holder<T>, std::string's
# type-info name) bind to the plug-in's exported copies. Both libraries define
# GNU-unique symbols and are never unloaded, and glibc never unloads what an
# object that stays has bound to: the plug-in stays mapped for good, however
# it was compiled (-fno-gnu-unique does not help). A host that links Poco
# itself has them bound to themselves before any plug-in comes. The test
# checks that, built without the script, the plug-in does stay mapped, so
# that the script is known to be what unloads it.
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

run("the compiler's macros" ${CXX_COMPILER} -dM -E -x c++ /dev/null)
set(gnu_unique_flag "")
if(NOT run_output MATCHES "#define __clang__ ")
  set(gnu_unique_flag -fno-gnu-unique)
endif()
# The plug-in's objects: <object>_compiler and <object>_flags compile it.
# README's advice, -fno-gnu-unique, and without it:
set(objects advised plain)
set(advised_compiler ${CXX_COMPILER} ${gnu_unique_flag} ${cxx_flags})
set(plain_compiler ${CXX_COMPILER} ${cxx_flags})
set(cases script script_alone no_script)
# clang, where there is one, alike; not under a sanitizer, whose runtime
# would be another compiler's than the loader's and the libraries'.
if(CLANG_COMPILER AND NOT sanitized)
  list(APPEND objects clang)
  set(clang_compiler ${CLANG_COMPILER} ${cxx_flags})
  list(APPEND cases clang_script clang_no_script)
elseif(CLANG_COMPILER)
  message(STATUS "clang's plug-ins are not built under a sanitizer")
endif()

# The cases: <case>_object linked, with the version script if <case>_script;
# <case>_expect is `unloads` (1,000 loads, each gone after its dlclose(),
# memory flat) or `stays` (still there after the first dlclose()).
set(script_object advised)
set(script_script ON)
set(script_expect unloads)
# The script alone: it makes every other symbol local, GNU-unique ones
# included, so no flag is needed.
set(script_alone_object plain)
set(script_alone_script ON)
set(script_alone_expect unloads)
# Without the script, -fno-gnu-unique or not, Poco keeps the plug-in.
set(no_script_object advised)
set(no_script_script OFF)
set(no_script_expect stays)
set(clang_script_object clang)
set(clang_script_script ON)
set(clang_script_expect unloads)
set(clang_no_script_object clang)
set(clang_no_script_script OFF)
set(clang_no_script_expect stays)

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
  if(${case}_expect STREQUAL "unloads")
    execute_process(COMMAND ${loader} ${plugin} ${loads} ${warm_loads} ${max_growth_kib}
      RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(status EQUAL 0)
      message(STATUS "${case}: ${out}")
    else()
      string(APPEND failures "\n${case}: the plug-in did not unload (${status}):\n${out}${err}")
    endif()
  else()
    execute_process(COMMAND ${loader} ${plugin} 2 1 -
      RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(status EQUAL still_mapped)
      message(STATUS "${case}: stays mapped, as expected without the version script")
    else()
      string(APPEND failures "\n${case}: expected to stay mapped after dlclose() without the "
        "version script, the loader ended with status ${status}:\n${out}${err}")
    endif()
  endif()
endforeach()

if(failures)
  message(FATAL_ERROR "A plug-in with a JSON form of its own, under a C loader:${failures}")
endif()
