# The library built into a framework installed on its own, as a framework
# team would build it:
#   1. the stand-ins alone (install component `framework`) go into prefix F;
#      the library alone (component `hitchhiker`) into a prefix of its own,
#      which must hold nothing of the framework;
#   2. a second build of this source tree, against the framework in F
#      (CONNECTOR_HITCHHIKER_FRAMEWORK=installed), compiles nothing of the
#      stand-ins and no header of framework/ here, and passes its tests;
#   3. it installs into prefix H, which must hold nothing of the framework;
#   4. the consumer builds and runs against F and H together, through
#      find_package and through pkg-config.
# Run with cmake -P; every input is a -D:
#   SOURCE_DIR    this source tree
#   BUILD_DIR     its build tree (already built, stand-ins bundled)
#   WORK_DIR      scratch directory, wiped first
#   SHARED_LINKER_FLAGS  the build tree's, for the second build's library
#   JOBS          parallel jobs of the second build and its tests; the
#                 environment's CMAKE_BUILD_PARALLEL_LEVEL, if set, instead
#   CTEST_COMMAND the ctest program
#   and the consumer inputs of PackageSupport.cmake.
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/PackageSupport.cmake)
require_inputs(SOURCE_DIR BUILD_DIR WORK_DIR JOBS CTEST_COMMAND LIBDIR INCLUDEDIR CXX_COMPILER
  GENERATOR)
if(NOT "$ENV{CMAKE_BUILD_PARALLEL_LEVEL}" STREQUAL "")
  set(JOBS $ENV{CMAKE_BUILD_PARALLEL_LEVEL})
endif()

set(framework_prefix ${WORK_DIR}/framework-prefix)
set(component_prefix ${WORK_DIR}/hitchhiker-component-prefix)
set(build ${WORK_DIR}/build)
set(hitchhiker_prefix ${WORK_DIR}/hitchhiker-prefix)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})

# What each package installs: <package>_files, paths every install of it
# holds; <package>_names, file and folder names that belong to it alone, so
# that none may appear anywhere in an install of the other.
file(GLOB framework_headers RELATIVE ${SOURCE_DIR}/framework ${SOURCE_DIR}/framework/*.h)
file(GLOB hitchhiker_headers RELATIVE ${SOURCE_DIR}/hitchhiker ${SOURCE_DIR}/hitchhiker/*.h)
set(framework_files
  ${LIBDIR}/libconnectorcommon.so*
  ${LIBDIR}/libconnectorframeworkapi.so*
  ${LIBDIR}/cmake/ConnectorFramework/ConnectorFrameworkConfig.cmake
  ${LIBDIR}/cmake/ConnectorFramework/ConnectorFrameworkConfigVersion.cmake
  ${LIBDIR}/pkgconfig/connectorframework.pc)
list(TRANSFORM framework_headers PREPEND ${INCLUDEDIR}/framework/ OUTPUT_VARIABLE paths)
list(APPEND framework_files ${paths})
set(framework_names libconnectorcommon* libconnectorframeworkapi* libconnectorframework1
  libconnectorframework-dev ConnectorFramework* connectorframework.pc framework
  ${framework_headers})
set(hitchhiker_files
  ${LIBDIR}/libconnectorhitchhikerimpl.so*
  ${LIBDIR}/cmake/ConnectorHitchhiker/ConnectorHitchhikerConfig.cmake
  ${LIBDIR}/cmake/ConnectorHitchhiker/ConnectorHitchhikerConfigVersion.cmake
  ${LIBDIR}/pkgconfig/connectorhitchhiker.pc)
list(TRANSFORM hitchhiker_headers PREPEND ${INCLUDEDIR}/hitchhiker/ OUTPUT_VARIABLE paths)
list(APPEND hitchhiker_files ${paths})
set(hitchhiker_names libconnectorhitchhikerimpl* ConnectorHitchhiker* connectorhitchhiker.pc
  hitchhiker ${hitchhiker_headers})

# expect_package(PREFIX OWN OTHER): PREFIX holds every file of the package
# OWN and nothing of the package OTHER.
function(expect_package prefix own other)
  foreach(path IN LISTS ${own}_files)
    file(GLOB found ${prefix}/${path})
    if(NOT found)
      message(FATAL_ERROR "${prefix} lacks ${path}, which the ${own} package installs")
    endif()
  endforeach()
  # The names are globs with `*` alone: made into one regular expression.
  set(alternatives "")
  foreach(name IN LISTS ${other}_names)
    string(REGEX REPLACE "([.+?^$()])" "\\\\\\1" name "${name}")
    string(REPLACE "*" ".*" name "${name}")
    list(APPEND alternatives "${name}")
  endforeach()
  string(JOIN "|" pattern ${alternatives})
  file(GLOB_RECURSE entries LIST_DIRECTORIES true ${prefix}/*)
  set(found "")
  foreach(entry IN LISTS entries)
    get_filename_component(name ${entry} NAME)
    if(name MATCHES "^(${pattern})$")
      list(APPEND found ${entry})
    endif()
  endforeach()
  if(found)
    message(FATAL_ERROR "${prefix} holds files of the ${other} package: ${found}")
  endif()
endfunction()

# 1. Each package installed alone, from the bundled build.
run("installing the framework component" ${CMAKE_COMMAND} --install ${BUILD_DIR}
  --component framework --prefix ${framework_prefix})
expect_package(${framework_prefix} framework hitchhiker)
run("installing the hitchhiker component" ${CMAKE_COMMAND} --install ${BUILD_DIR}
  --component hitchhiker --prefix ${component_prefix})
expect_package(${component_prefix} hitchhiker framework)

# 2. The second build, against the framework in F. Same compiler and flags as
# this build tree, so that a sanitizer build tests a sanitizer build. The
# library and its tests only: the example would add a third to the build's
# time and prove nothing of the library. Warnings are errors, as in CI's
# presets.
set(configure_args
  -S ${SOURCE_DIR} -B ${build} -G ${GENERATOR}
  -DCONNECTOR_HITCHHIKER_FRAMEWORK=installed
  -DCMAKE_PREFIX_PATH=${framework_prefix}
  -DCMAKE_FIND_PACKAGE_NO_PACKAGE_REGISTRY=ON
  -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
  "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}"
  "-DCMAKE_EXE_LINKER_FLAGS=${EXE_LINKER_FLAGS}"
  "-DCMAKE_SHARED_LINKER_FLAGS=${SHARED_LINKER_FLAGS}"
  -DCMAKE_BUILD_TYPE=${BUILD_TYPE}
  -DCONNECTOR_HITCHHIKER_TESTS=ON
  -DCONNECTOR_HITCHHIKER_EXAMPLES=OFF
  -DCONNECTOR_HITCHHIKER_INSTALL=ON
  -DCONNECTOR_HITCHHIKER_BENCH=OFF
  -DCONNECTOR_HITCHHIKER_FUZZ=OFF
  -DCONNECTOR_WERROR=ON)
if(MAKE_PROGRAM)
  list(APPEND configure_args -DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM})
endif()
run("configuring against the installed framework" ${CMAKE_COMMAND} ${configure_args})
cached_value(found_dir ${build} ConnectorFramework_DIR)
if(NOT found_dir STREQUAL "${framework_prefix}/${LIBDIR}/cmake/ConnectorFramework")
  message(FATAL_ERROR "the framework was found in \"${found_dir}\", not in ${framework_prefix}")
endif()
run("building against the installed framework" ${CMAKE_COMMAND} --build ${build} -j ${JOBS})

file(GLOB_RECURSE stand_ins ${build}/libconnectorcommon* ${build}/libconnectorframeworkapi*)
if(stand_ins)
  message(FATAL_ERROR "the build against the installed framework built stand-ins: ${stand_ins}")
endif()
# Ninja records every header each object was compiled with.
if(GENERATOR STREQUAL "Ninja")
  run("listing the headers compiled" ${MAKE_PROGRAM} -C ${build} -t deps)
  string(FIND "${run_output}" "${SOURCE_DIR}/framework/" at)
  if(NOT at EQUAL -1)
    string(SUBSTRING "${run_output}" ${at} -1 header)
    string(REGEX REPLACE "\n.*" "" header "${header}")
    message(FATAL_ERROR "the build against the installed framework compiled a header of "
      "${SOURCE_DIR}/framework, not the installed one: ${header}")
  endif()
endif()

# Its own tests; not its package tests, which would run this one again.
run("testing against the installed framework" ${CTEST_COMMAND} --test-dir ${build}
  --label-exclude package --no-tests=error --output-on-failure -j ${JOBS})
string(REGEX MATCH "[0-9]+% tests passed[^\n]*" summary "${run_output}")
message(STATUS "tests against the installed framework: ${summary}")

# 3. Its install: the library and its headers, not a file of the framework.
run("installing the build against the installed framework" ${CMAKE_COMMAND} --install ${build}
  --prefix ${hitchhiker_prefix})
expect_package(${hitchhiker_prefix} hitchhiker framework)

# 4. The consumers, with the library's package in H and the framework's in F.
check_consumers(${WORK_DIR} ${hitchhiker_prefix} ${framework_prefix})
