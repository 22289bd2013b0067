# The Debian packages, built by CPack (DEB generator), two for each package of
# the tree that connector_install_package made (cmake/ConnectorPackage.cmake):
#   <name><major>  the shared objects (install component <component>-runtime);
#                  its dependencies found by dpkg-shlibdeps, and a shlibs file
#                  of its own so that packages built on it depend on it;
#   <name>-dev     the rest (<component>-dev): it depends on the first at the
#                  same version, and on what its CMake config finds.
# A CPack run gives every package it builds one version, and the stand-ins'
# version is not the library's: so there is one CPack configuration per
# package of the tree, CPackConfig-<component>.cmake in the build tree, each
# building that package's two (scripts/package runs them all). The packages
# install into the configured prefix, which must be /usr for Debian. Built
# from a `bundled` build only, where both packages of the tree are built.
#
# lintian (scripts/package) finds no error; the warnings it still gives:
#   package-name-doesnt-match-sonames (libconnectorframework1): the package
#     holds both stand-ins, libconnectorcommon.so.1 and
#     libconnectorframeworkapi.so.1, which the framework ships together;
#     one package each would split what is one framework's runtime.
#   maintscript-calls-ldconfig (both runtime packages): CPack writes a
#     postinst and a postrm that run ldconfig for every package with a library
#     under /usr/lib, and has no setting to leave them out; the trigger below
#     does the same work, so the call is redundant, not wrong.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_CONTACT "${connector_authors}")
set(CPACK_PACKAGING_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
# Staged through DESTDIR, so that what is written at install time (the
# pkg-config files) sees the packages' own prefix, not the staging folder.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
# A later version of the same major stands in for an earlier one.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
# Each package's synopsis is the first line of its component's description,
# not the project's description, which CPack would put before it.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "")
# The loader's cache is renewed by libc-bin's trigger, as Debian asks.
set(connector_triggers ${PROJECT_BINARY_DIR}/debian-control/triggers)
file(WRITE ${connector_triggers} "activate-noawait ldconfig\n")

set(connector_framework_summary "stand-ins for the connector framework's libraries")
set(connector_hitchhiker_summary "hitchhiker messages for the connector framework")
set(connector_framework_about
  "Stand-ins for libconnectorcommon and libconnectorframeworkapi, the two\n"
  "libraries of the connector message-passing framework, as far as\n"
  "libconnectorhitchhikerimpl needs them.")
set(connector_hitchhiker_about
  "Any party may ask, with a QueueHitchhiker message, for a message to be\n"
  "queued under a name. Everything queued is carried, with no request of its\n"
  "own, on the next outgoing container response that is not a state request.")
string(CONCAT connector_framework_about ${connector_framework_about})
string(CONCAT connector_hitchhiker_about ${connector_hitchhiker_about})

# What the stand-ins' -dev package's CMake config finds (the library's: below).
set(connector_framework_dev_depends "libboost-dev (>= 1.74), libpoco-dev")

get_property(connector_debian_components GLOBAL PROPERTY connector_packages)
foreach(component IN LISTS connector_debian_components)
  string(TOUPPER ${component} upper)
  get_property(runtime GLOBAL PROPERTY connector_${component}_debian_runtime)
  get_property(dev GLOBAL PROPERTY connector_${component}_debian_dev)

  set(CPACK_DEBIAN_${upper}-RUNTIME_PACKAGE_NAME ${runtime})
  set(CPACK_DEBIAN_${upper}-RUNTIME_PACKAGE_SECTION libs)
  set(CPACK_DEBIAN_${upper}-RUNTIME_PACKAGE_CONTROL_EXTRA ${connector_triggers})
  set(CPACK_COMPONENT_${upper}-RUNTIME_DESCRIPTION
    "${connector_${component}_summary}\n${connector_${component}_about}\n\n"
    "The shared libraries.")
  string(CONCAT CPACK_COMPONENT_${upper}-RUNTIME_DESCRIPTION
    ${CPACK_COMPONENT_${upper}-RUNTIME_DESCRIPTION})
  set(CPACK_DEBIAN_${upper}-DEV_PACKAGE_NAME ${dev})
  set(CPACK_DEBIAN_${upper}-DEV_PACKAGE_SECTION libdevel)
  set(CPACK_COMPONENT_${upper}-DEV_DEPENDS ${component}-runtime)
  if(DEFINED connector_${component}_dev_depends)
    set(CPACK_DEBIAN_${upper}-DEV_PACKAGE_DEPENDS "${connector_${component}_dev_depends}")
  endif()
  set(CPACK_COMPONENT_${upper}-DEV_DESCRIPTION
    "${connector_${component}_summary} (development files)\n${connector_${component}_about}\n\n"
    "The headers, the CMake package and the pkg-config file.")
  string(CONCAT CPACK_COMPONENT_${upper}-DEV_DESCRIPTION
    ${CPACK_COMPONENT_${upper}-DEV_DESCRIPTION})
endforeach()

include(CPack)

# The library's packages are built on the stand-ins' when both are built here:
# its -dev package needs theirs, at the version built against or a later one
# of the same major, and its runtime package's dependency on theirs is found
# by dpkg-shlibdeps. That finds the stand-ins' libraries in the build tree
# (a "private" folder) and, since they belong to no installed package, looks
# for their shlibs file in a package root above them: a folder with DEBIAN/,
# made here, whose lib/ is the folder they are built in.
set(connector_hitchhiker_cpack "")
if(framework IN_LIST connector_debian_components)
  get_property(framework_version GLOBAL PROPERTY connector_framework_version)
  get_property(framework_runtime GLOBAL PROPERTY connector_framework_debian_runtime)
  get_property(framework_dev GLOBAL PROPERTY connector_framework_debian_dev)
  string(REGEX MATCH "^[0-9]+" framework_major ${framework_version})
  math(EXPR framework_next_major "${framework_major} + 1")
  set(shlibs_root ${PROJECT_BINARY_DIR}/debian-shlibs/${framework_runtime})
  set(shlibs "")
  get_property(framework_targets GLOBAL PROPERTY connector_framework_targets)
  foreach(target IN LISTS framework_targets)
    string(APPEND shlibs
      "lib${target} ${framework_major} ${framework_runtime} (>= ${framework_version})\n")
  endforeach()
  file(WRITE ${shlibs_root}/DEBIAN/shlibs "${shlibs}")
  list(GET framework_targets 0 target)
  get_target_property(framework_lib_dir ${target} BINARY_DIR)
  file(CREATE_LINK ${framework_lib_dir} ${shlibs_root}/lib SYMBOLIC)
  string(APPEND connector_hitchhiker_cpack
    "set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS \"${shlibs_root}/lib\")\n"
    "set(CPACK_DEBIAN_HITCHHIKER-DEV_PACKAGE_DEPENDS \"${framework_dev} (>= ${framework_version}), "
    "${framework_dev} (<< ${framework_next_major}~)\")\n")
endif()

foreach(component IN LISTS connector_debian_components)
  get_property(version GLOBAL PROPERTY connector_${component}_version)
  get_property(source GLOBAL PROPERTY connector_${component}_debian_source)
  file(WRITE ${PROJECT_BINARY_DIR}/CPackConfig-${component}.cmake
    "# The Debian packages of the install component `${component}`: cpack --config this file.\n"
    "include(\"${PROJECT_BINARY_DIR}/CPackConfig.cmake\")\n"
    "set(CPACK_PACKAGE_VERSION ${version})\n"
    "set(CPACK_DEBIAN_PACKAGE_SOURCE ${source})\n"
    "set(CPACK_COMPONENTS_ALL ${component}-runtime ${component}-dev)\n"
    "${connector_${component}_cpack}")
endforeach()
