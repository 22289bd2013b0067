# Configures this source tree case by case. With a bad choice of framework,
# the configuration must stop with an error naming what is wrong or missing.
# Every case has GoogleTest out of reach (CMAKE_DISABLE_FIND_PACKAGE_GTest):
# with the tests off, the stand-ins and the library, each alone, must still
# configure, and with no build type given must choose RelWithDebInfo; with
# the tests on, the configuration must stop for want of GoogleTest, which
# shows the switch does keep it out of reach. A configuration that succeeds
# warns on the project's code (-Wall) without making warnings errors: no
# -Werror unless asked for with CONNECTOR_WERROR, which every preset of
# CMakePresets.json turns on (checked by reading the presets, and by
# configuring the default one). The frameworks are fake packages written here. Run with cmake -P; every input is a -D:
#   SOURCE_DIR    this source tree
#   WORK_DIR      scratch directory, wiped first
#   CXX_COMPILER, GENERATOR, MAKE_PROGRAM   the build tree's own settings
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/PackageSupport.cmake)
require_inputs(SOURCE_DIR WORK_DIR CXX_COMPILER GENERATOR)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR}/empty)

# The cases. For each: <case>_args, the cache settings; <case>_package, the
# body of the fake ConnectorFrameworkConfig.cmake found (none if empty);
# <case>_expect, a text the error must contain, or empty if the configuration
# must succeed.
set(cases bad_option no_framework no_frameworkapi_target no_headers tests_need_gtest
  bundled_without_gtest installed_without_gtest)
set(expected_build_type RelWithDebInfo)

set(bad_option_args -DCONNECTOR_HITCHHIKER_FRAMEWORK=bogus)
set(bad_option_package "")
set(bad_option_expect "CONNECTOR_HITCHHIKER_FRAMEWORK is \"bogus\": it must be bundled")

set(no_framework_args -DCONNECTOR_HITCHHIKER_FRAMEWORK=installed
  -DCMAKE_PREFIX_PATH=${WORK_DIR}/empty)
set(no_framework_package "")
set(no_framework_expect "provided by \"ConnectorFramework\"")

set(no_frameworkapi_target_args -DCONNECTOR_HITCHHIKER_FRAMEWORK=installed)
set(no_frameworkapi_target_package "add_library(Connector::common INTERFACE IMPORTED)\n")
set(no_frameworkapi_target_expect "does not define the target Connector::frameworkapi")

set(no_headers_args -DCONNECTOR_HITCHHIKER_FRAMEWORK=installed)
set(no_headers_package [[
add_library(Connector::common INTERFACE IMPORTED)
add_library(Connector::frameworkapi INTERFACE IMPORTED)
set_target_properties(Connector::frameworkapi PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${CMAKE_CURRENT_LIST_DIR})
]])
set(no_headers_expect "does not give the header <framework/")

set(tests_need_gtest_args -DCONNECTOR_HITCHHIKER_TESTS=ON)
set(tests_need_gtest_package "")
set(tests_need_gtest_expect "CMAKE_DISABLE_FIND_PACKAGE_GTest is enabled")

set(bundled_without_gtest_args "")
set(bundled_without_gtest_package "")
set(bundled_without_gtest_expect "")

# A framework complete enough to configure against: its headers are those of
# framework/ here.
set(installed_without_gtest_args -DCONNECTOR_HITCHHIKER_FRAMEWORK=installed)
set(installed_without_gtest_package "\
add_library(Connector::common INTERFACE IMPORTED)
add_library(Connector::frameworkapi INTERFACE IMPORTED)
set_target_properties(Connector::frameworkapi PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${SOURCE_DIR})
")
set(installed_without_gtest_expect "")

# CMake always searches the system's prefixes, and no setting hides one
# package there while keeping Boost and Poco: with a framework installed there
# (the stand-ins' Debian packages, which scripts/package installs), no
# framework can be missing.
file(GLOB installed_frameworks
  /usr/lib/cmake/ConnectorFramework /usr/lib/*/cmake/ConnectorFramework
  /usr/share/cmake/ConnectorFramework
  /usr/local/lib/cmake/ConnectorFramework /usr/local/lib/*/cmake/ConnectorFramework)
if(installed_frameworks)
  list(REMOVE_ITEM cases no_framework)
  message(STATUS "no_framework: not run, a framework is installed in ${installed_frameworks}")
endif()

# check_werror(CASE BUILD WANT): appends to `failures` unless BUILD compiles the
# project's sources with -Wall, and with -Werror exactly when WANT is ON.
function(check_werror case build want)
  file(READ ${build}/compile_commands.json commands)
  string(REGEX MATCHALL "\"command\": \"[^\n]*/(framework|hitchhiker)/[^\n]*\\.cpp\"" lines
    "${commands}")
  set(said "")
  if(NOT lines)
    set(said "\n${case}: compiles no source of framework/ or hitchhiker/")
  endif()
  foreach(line IN LISTS lines)
    if(NOT line MATCHES " -Wall ")
      string(APPEND said "\n${case}: a compilation without -Wall: ${line}")
    endif()
    if(want AND NOT line MATCHES " -Werror ")
      string(APPEND said "\n${case}: a compilation without -Werror: ${line}")
    elseif(NOT want AND line MATCHES "-Werror")
      string(APPEND said "\n${case}: a compilation with -Werror, not asked for: ${line}")
    endif()
  endforeach()
  if(said STREQUAL "")
    list(LENGTH lines count)
    if(want)
      message(STATUS "${case}: ${count} compilations, with -Werror")
    else()
      message(STATUS "${case}: ${count} compilations, without -Werror")
    endif()
  endif()
  set(failures "${failures}${said}" PARENT_SCOPE)
endfunction()

set(failures "")

# Every configure preset, hidden ones aside, has CONNECTOR_WERROR on, set
# there or by one it inherits.
file(READ ${SOURCE_DIR}/CMakePresets.json presets)
string(JSON count LENGTH "${presets}" configurePresets)
math(EXPR last "${count} - 1")
foreach(index RANGE ${last})
  string(JSON preset GET "${presets}" configurePresets ${index})
  string(JSON name GET "${preset}" name)
  string(JSON hidden ERROR_VARIABLE no_hidden GET "${preset}" hidden)
  if(hidden)
    continue()
  endif()
  set(werror "")
  set(pending "${name}")
  while(werror STREQUAL "" AND pending)
    list(POP_FRONT pending looked)
    foreach(other RANGE ${last})
      string(JSON entry GET "${presets}" configurePresets ${other})
      string(JSON entry_name GET "${entry}" name)
      if(NOT entry_name STREQUAL looked)
        continue()
      endif()
      string(JSON werror ERROR_VARIABLE unset GET "${entry}" cacheVariables CONNECTOR_WERROR)
      if(unset)
        set(werror "")
      endif()
      string(JSON inherits ERROR_VARIABLE none GET "${entry}" inherits)
      if(NOT none)
        list(APPEND pending ${inherits})
      endif()
    endforeach()
  endwhile()
  if(NOT werror STREQUAL "ON")
    string(APPEND failures "\npreset ${name}: CONNECTOR_WERROR is \"${werror}\", not ON")
  endif()
endforeach()

# The default preset, configured into a folder of its own, with what the
# preset gives.
execute_process(
  COMMAND ${CMAKE_COMMAND} --preset default -S ${SOURCE_DIR} -B ${WORK_DIR}/preset
    -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
    -DCONNECTOR_HITCHHIKER_TESTS=OFF
    -DCONNECTOR_HITCHHIKER_EXAMPLES=OFF
  WORKING_DIRECTORY ${SOURCE_DIR}
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(status EQUAL 0)
  check_werror(preset_default ${WORK_DIR}/preset ON)
else()
  string(APPEND failures "\nthe default preset did not configure:\n${err}")
endif()

foreach(case IN LISTS cases)
  set(work ${WORK_DIR}/${case})
  set(args ${${case}_args})
  if(NOT "${${case}_package}" STREQUAL "")
    set(package_dir ${work}/package)
    file(WRITE ${package_dir}/ConnectorFrameworkConfig.cmake "${${case}_package}")
    list(APPEND args -DConnectorFramework_DIR=${package_dir})
  endif()
  if(MAKE_PROGRAM)
    list(APPEND args -DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM})
  endif()
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${work}/build -G ${GENERATOR}
      -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
      -DCMAKE_FIND_PACKAGE_NO_PACKAGE_REGISTRY=ON
      -DCONNECTOR_HITCHHIKER_TESTS=OFF
      -DCONNECTOR_HITCHHIKER_EXAMPLES=OFF
      -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON
      -DCMAKE_EXPORT_COMPILE_COMMANDS=ON
      ${args}
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  # CMake wraps and indents the text of an error: compare with runs of white
  # space made one space.
  string(REGEX REPLACE "[ \t\n]+" " " said "${err}")
  string(FIND "${said}" "${${case}_expect}" at)
  if("${${case}_expect}" STREQUAL "")
    if(NOT status EQUAL 0)
      string(APPEND failures "\n${case}: the configuration failed:\n${err}")
      continue()
    endif()
    cached_value(build_type ${work}/build CMAKE_BUILD_TYPE)
    if(build_type STREQUAL expected_build_type)
      message(STATUS "${case}: configured, ${build_type}")
    else()
      string(APPEND failures
        "\n${case}: the build type is \"${build_type}\", not ${expected_build_type}")
    endif()
    check_werror(${case} ${work}/build OFF)
  elseif(status EQUAL 0)
    string(APPEND failures "\n${case}: the configuration succeeded")
  elseif(at EQUAL -1)
    string(APPEND failures "\n${case}: the error does not say '${${case}_expect}':\n${err}")
  else()
    message(STATUS "${case}: refused as expected")
  endif()
endforeach()

if(failures)
  message(FATAL_ERROR "${failures}")
endif()
