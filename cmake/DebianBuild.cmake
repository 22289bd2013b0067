# The build the Debian packages are made from: `cmake -C cmake/DebianBuild.cmake`
# (scripts/package, and the test package_debian, which gives its own compiler
# and flags on top). Installed into /usr, the libraries carry no RUNPATH and
# the library folder is Debian's multiarch one, /usr/lib/<arch>.
set(CMAKE_INSTALL_PREFIX /usr CACHE PATH "Where the packages install")
set(CMAKE_BUILD_TYPE RelWithDebInfo CACHE STRING "The build type")
set(CONNECTOR_HITCHHIKER_FRAMEWORK bundled CACHE STRING "The stand-ins and the library")
set(CONNECTOR_HITCHHIKER_INSTALL ON CACHE BOOL "The install rules and the packages")
set(CONNECTOR_HITCHHIKER_TESTS OFF CACHE BOOL "No tests")
set(CONNECTOR_HITCHHIKER_EXAMPLES OFF CACHE BOOL "No example")
