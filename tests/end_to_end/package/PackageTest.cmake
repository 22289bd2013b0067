# Installs the build tree into a fresh prefix and uses it as an outside
# project would: through find_package (CMake) and through pkg-config. Both
# consumers are built and run. Run with cmake -P; every input is a -D:
#   BUILD_DIR     the project's build tree (already built)
#   WORK_DIR      scratch directory, wiped first
#   CONSUMER_DIR  the consumer project's sources
#   LIBDIR, INCLUDEDIR   the install's relative library and header folders
#   CXX_COMPILER, CXX_FLAGS, EXE_LINKER_FLAGS, BUILD_TYPE, GENERATOR, MAKE_PROGRAM
#                 the build tree's own settings, so that a sanitizer build's
#                 consumer is built with the same sanitizer
#   PKG_CONFIG    the pkg-config program
cmake_minimum_required(VERSION 3.25)

foreach(input BUILD_DIR WORK_DIR CONSUMER_DIR LIBDIR INCLUDEDIR CXX_COMPILER GENERATOR PKG_CONFIG)
  if(NOT DEFINED ${input} OR "${${input}}" STREQUAL "")
    message(FATAL_ERROR "PackageTest.cmake: -D${input}=... is required")
  endif()
endforeach()

set(prefix ${WORK_DIR}/prefix)
set(libdir ${prefix}/${LIBDIR})
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})

# run(<step> COMMAND...): runs a command and stops the test if it fails.
function(run step)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${step} failed (${status}):\n${out}\n${err}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

# 1. Install.
run("install" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
foreach(header framework/Future.h framework/Message.h hitchhiker/HitchhikerServiceImpl.h
               hitchhiker/QueueHitchhiker.h)
  if(NOT EXISTS ${prefix}/${INCLUDEDIR}/${header})
    message(FATAL_ERROR "header not installed: ${INCLUDEDIR}/${header}")
  endif()
endforeach()
foreach(private hitchhiker/impl framework/src)
  if(EXISTS ${prefix}/${INCLUDEDIR}/${private})
    message(FATAL_ERROR "private folder installed: ${INCLUDEDIR}/${private}")
  endif()
endforeach()

# 2. A CMake consumer, finding the package in the prefix only.
set(consumer_build ${WORK_DIR}/consumer-build)
set(configure_args
  -S ${CONSUMER_DIR} -B ${consumer_build} -G ${GENERATOR}
  -DCMAKE_PREFIX_PATH=${prefix}
  -DCMAKE_FIND_PACKAGE_NO_PACKAGE_REGISTRY=ON
  -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
  "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}"
  "-DCMAKE_EXE_LINKER_FLAGS=${EXE_LINKER_FLAGS}"
  -DCMAKE_BUILD_TYPE=${BUILD_TYPE})
if(MAKE_PROGRAM)
  list(APPEND configure_args -DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM})
endif()
run("configuring the consumer" ${CMAKE_COMMAND} ${configure_args})
file(STRINGS ${consumer_build}/CMakeCache.txt found_dir REGEX "^ConnectorHitchhiker_DIR:")
string(REGEX REPLACE "^[^=]*=" "" found_dir "${found_dir}")
if(NOT found_dir STREQUAL "${libdir}/cmake/ConnectorHitchhiker")
  message(FATAL_ERROR "the package was found in ${found_dir}, not in the install")
endif()
run("building the consumer" ${CMAKE_COMMAND} --build ${consumer_build})
# Found through the libraries' install RPATH and the consumer's build RPATH:
# no LD_LIBRARY_PATH.
run("running the CMake consumer" ${consumer_build}/consumer)
message(STATUS "CMake consumer: ${run_output}")

# 3. pkg-config: the flags alone must build and link the same consumer.
set(ENV{PKG_CONFIG_PATH} ${libdir}/pkgconfig)
run("pkg-config" ${PKG_CONFIG} --cflags --libs connectorhitchhiker)
string(STRIP "${run_output}" pc_flags)
message(STATUS "pkg-config: ${pc_flags}")
separate_arguments(pc_flags UNIX_COMMAND "${pc_flags}")
# The file locates the prefix relative to itself, so compare resolved paths.
set(pc_dirs "")
foreach(flag IN LISTS pc_flags)
  if(flag MATCHES "^-[IL](.+)$")
    file(REAL_PATH "${CMAKE_MATCH_1}" dir)
    list(APPEND pc_dirs "${dir}")
  endif()
endforeach()
file(REAL_PATH ${prefix}/${INCLUDEDIR} want_include)
file(REAL_PATH ${libdir} want_lib)
if(NOT want_include IN_LIST pc_dirs OR NOT want_lib IN_LIST pc_dirs)
  message(FATAL_ERROR "pkg-config does not point into the install: ${pc_dirs}")
endif()
separate_arguments(cxx_flags UNIX_COMMAND "${CXX_FLAGS}")
separate_arguments(link_flags UNIX_COMMAND "${EXE_LINKER_FLAGS}")
run("building with pkg-config flags" ${CXX_COMPILER} -std=c++17 ${cxx_flags}
  ${CONSUMER_DIR}/main.cpp ${pc_flags} ${link_flags} -o ${WORK_DIR}/consumer-pkgconfig)
# pkg-config carries no RPATH; the loader is told where the install is.
set(ENV{LD_LIBRARY_PATH} ${libdir})
run("running the pkg-config consumer" ${WORK_DIR}/consumer-pkgconfig)
message(STATUS "pkg-config consumer: ${run_output}")
