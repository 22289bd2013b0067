# Configures this source tree with a bad choice of framework, case by case,
# and checks that the configuration stops with an error naming what is wrong
# or missing. The frameworks that lack something are fake packages written
# here. Run with cmake -P; every input is a -D:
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
# <case>_expect, a text the error must contain.
set(cases bad_option no_framework no_frameworkapi_target no_headers)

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

set(failures "")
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
      ${args}
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  # CMake wraps and indents the text of an error: compare with runs of white
  # space made one space.
  string(REGEX REPLACE "[ \t\n]+" " " said "${err}")
  string(FIND "${said}" "${${case}_expect}" at)
  if(status EQUAL 0)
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
