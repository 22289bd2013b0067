# Installs the whole build tree into one fresh prefix and builds a host's
# plug-in from it (plugin/Plugin.cpp) through pkg-config, as a framework team
# would, then loads, runs and unloads it 1,000 times (plugin/PluginLoader.cpp):
# after each dlclose() neither the plug-in nor a connector library may be
# mapped, and the resident set must stay flat (judged only without a
# sanitizer, whose runtime keeps memory of its own per load).
#
# With g++, every shared object that calls std::make_shared (as Future.h does)
# defines libstdc++'s own GNU-unique symbol (std::_Sp_make_shared_tag's
# type-info tag), which keeps it loaded for the life of the process. The
# plug-in built with default flags is checked to hold no GNU-unique symbol of
# connector::, its standard library's are listed, and whether it unloads is
# said, not judged; the plug-in that must unload is built as README's
# "Writing a plug-in" tells plug-in authors, with -fno-gnu-unique (clang emits
# no such symbol, and needs no flag). Run with cmake -P; every input is a -D:
#   BUILD_DIR     the project's build tree (already built, stand-ins bundled)
#   WORK_DIR      scratch directory, wiped first
#   PLUGIN_DIR    plugin/ beside this file
#   READELF       readelf
#   and the consumer inputs of PackageSupport.cmake (SHARED_LINKER_FLAGS too).
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/PackageSupport.cmake)
require_inputs(BUILD_DIR WORK_DIR PLUGIN_DIR READELF LIBDIR CXX_COMPILER PKG_CONFIG)

set(loads 1000)
set(warm_loads 100)
# A plug-in or library left mapped, or memory kept per load, grows the
# resident set by tens of KiB a load: 900 loads would pass this many times.
set(max_growth_kib 2048)
# A sanitizer's runtime keeps some hundred KiB of its own for every load of a
# shared object (AddressSanitizer: its quarantine, and bookkeeping of each
# load's globals and mappings), so under one the growth is printed, not
# judged; the unmapping still is.
if(CXX_FLAGS MATCHES "-fsanitize=")
  set(max_growth_kib -)
endif()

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

run("the compiler's macros" ${CXX_COMPILER} -dM -E -x c++ /dev/null)
set(gnu_unique_flag "")
if(NOT run_output MATCHES "#define __clang__ ")
  set(gnu_unique_flag -fno-gnu-unique)
endif()

# The loader links only libdl: the plug-in's dlopen() alone holds the libraries.
set(loader ${WORK_DIR}/plugin_loader)
run("building the loader" ${CXX_COMPILER} -std=c++17 ${cxx_flags} ${PLUGIN_DIR}/PluginLoader.cpp
  ${exe_link_flags} -ldl -o ${loader})

# build_plugin(NAME FLAGS...): the plug-in, as ${WORK_DIR}/NAME, with the
# host's FLAGS.
function(build_plugin name)
  run("building ${name}" ${CXX_COMPILER} -std=c++17 -fPIC -shared ${ARGN} ${cxx_flags}
    ${PLUGIN_DIR}/Plugin.cpp ${pc_flags} ${shared_link_flags} -o ${WORK_DIR}/${name})
endfunction()

# unique_symbols(OUT FILE): the dynamic symbols of FILE with a UNIQUE binding.
function(unique_symbols out file)
  run("readelf" ${READELF} --dyn-syms --wide ${file})
  string(REGEX MATCHALL "[^\n]* UNIQUE [^\n]*" lines "${run_output}")
  set(names "")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE ".* " "" name "${line}")
    list(APPEND names "${name}")
  endforeach()
  set(${out} "${names}" PARENT_SCOPE)
endfunction()

set(failures "")

# Default flags: nothing of the project's may pin it.
build_plugin(plugin-default.so)
unique_symbols(default_unique ${WORK_DIR}/plugin-default.so)
foreach(symbol IN LISTS default_unique)
  if(symbol MATCHES "9connector")
    string(APPEND failures "\nthe default-built plug-in defines a GNU-unique ${symbol}")
  endif()
endforeach()
execute_process(COMMAND ${loader} ${WORK_DIR}/plugin-default.so 2 1 -
  RESULT_VARIABLE status OUTPUT_QUIET ERROR_QUIET)
if(status EQUAL 0)
  set(default_unloads "unloads")
else()
  set(default_unloads "stays mapped")
endif()
message(STATUS "default flags: GNU-unique symbols [${default_unique}]; it ${default_unloads}")

# The plug-in authors' way: no GNU-unique symbol at all, and it unloads.
build_plugin(plugin.so ${gnu_unique_flag})
unique_symbols(plugin_unique ${WORK_DIR}/plugin.so)
if(plugin_unique)
  string(APPEND failures "\nbuilt with '${gnu_unique_flag}', the plug-in still defines "
    "GNU-unique symbols: ${plugin_unique}")
endif()
execute_process(COMMAND ${loader} ${WORK_DIR}/plugin.so ${loads} ${warm_loads} ${max_growth_kib}
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(status EQUAL 0)
  message(STATUS "built with '${gnu_unique_flag}': ${out}")
else()
  string(APPEND failures "\nbuilt with '${gnu_unique_flag}', the plug-in did not unload (${status}):"
    "\n${out}${err}")
endif()

if(failures)
  message(FATAL_ERROR "A host's plug-in:${failures}")
endif()
