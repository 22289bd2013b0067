# The settings every library of the project is built with, shared by the top
# CMakeLists.txt (the stand-ins and the library) and the stand-ins' own
# (packaging/framework/CMakeLists.txt, the top of their source package).
# Included after project(), with connector_top_level set.

# A single-config build with no build type would compile the installed
# libraries unoptimised and without debug info: the documented build is an
# optimised one with debug info. A parent project chooses for itself.
get_property(connector_multi_config GLOBAL PROPERTY GENERATOR_IS_MULTI_CONFIG)
if(connector_top_level AND NOT connector_multi_config AND NOT CMAKE_BUILD_TYPE)
  set(CMAKE_BUILD_TYPE RelWithDebInfo CACHE STRING
    "The build type: Debug, Release, RelWithDebInfo (the default) or MinSizeRel" FORCE)
endif()

# Warnings are errors where the project asks (every preset of
# CMakePresets.json, which CI builds, and the package tests' nested builds),
# never by default: a plain build, a distribution's package build included,
# must not fail on the warning a newer compiler adds.
option(CONNECTOR_WERROR "Make the compiler's warnings on the project's own code errors" OFF)

set(CMAKE_CXX_STANDARD 17)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
set(CMAKE_CXX_VISIBILITY_PRESET hidden)
set(CMAKE_VISIBILITY_INLINES_HIDDEN ON)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)

include(GNUInstallDirs)
include(${CMAKE_CURRENT_LIST_DIR}/ConnectorLibrary.cmake)

# The library's own code uses Boost and Poco directly, through the framework's
# interface types (boost::any, Poco's JSON objects); an installed framework's
# package finds them again for itself.
find_package(Threads REQUIRED)
find_package(Boost 1.74 REQUIRED)
find_package(Poco REQUIRED COMPONENTS Foundation JSON)

# Warnings for the project's own code, tests included; not exported.
add_library(connector_warnings INTERFACE)
target_compile_options(connector_warnings INTERFACE -Wall -Wextra -Wpedantic
  $<$<BOOL:${CONNECTOR_WERROR}>:-Werror>)
