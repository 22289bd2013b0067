# connector_install_package(PACKAGE COMPONENT VERSION version TARGETS...)
# Install rules for one package of the tree, every one of them made here, in
# the calling folder, so that `cmake --install BUILD --component COMPONENT`
# installs that package alone. Its files go into two install components, the
# split of a Debian library's two packages (debian/, packaging/framework/debian/):
#   COMPONENT-runtime: the TARGETS' versioned shared objects, libX.so.MAJOR and
#     libX.so.MAJOR.MINOR.PATCH;
#   COMPONENT-dev: the libX.so links; the public
#     headers of the calling folder (its *.h, not those of the source folders
#     below it) under the include directory, in a folder of the same name; a
#     CMake package PACKAGE at VERSION (a config file from
#     cmake/<PACKAGE>Config.cmake.in, a version file by which a later version
#     of the same major stands in for an earlier one, the targets exported as
#     Connector::<alias>); a pkg-config file from cmake/<package, lower case>.pc.in,
#     written when installed, with the paths of the prefix installed into.
# COMPONENT itself names both. The two templates see the caller's variables,
# and the package's version as connector_package_version. They are made in
# either framework mode: a library built against an installed framework
# installs its CMake package and pkg-config file as the bundled build does.
include(CMakePackageConfigHelpers)

# A library installed into a folder the loader searches anyway needs no
# $ORIGIN to find the others beside it, and Debian forbids a search path there
# (the packages install into /usr). The decision is the configured prefix's:
# a build for /usr installed with `--prefix` elsewhere carries none either.
file(REAL_PATH "${CMAKE_INSTALL_FULL_LIBDIR}" connector_full_libdir)
set(connector_origin_rpath ON)
foreach(dir IN LISTS CMAKE_CXX_IMPLICIT_LINK_DIRECTORIES)
  file(REAL_PATH "${dir}" dir)
  if(dir STREQUAL connector_full_libdir)
    set(connector_origin_rpath OFF)
  endif()
endforeach()

# connector_install_both_parts(COMPONENT RUNTIME DEV): the install component
# COMPONENT installs the components RUNTIME and DEV. `cmake --install` takes
# one component, so COMPONENT's one rule runs the calling folder's install
# script again for each part (where the rule is skipped, the component being
# another). It does nothing in an install of every component, which installs
# both parts already.
function(connector_install_both_parts component runtime dev)
  install(CODE "
    if(CMAKE_INSTALL_COMPONENT STREQUAL \"${component}\")
      foreach(part IN ITEMS ${runtime} ${dev})
        set(CMAKE_INSTALL_COMPONENT \${part})
        include(\"${CMAKE_CURRENT_BINARY_DIR}/cmake_install.cmake\")
      endforeach()
      set(CMAKE_INSTALL_COMPONENT ${component})
    endif()"
    COMPONENT ${component})
endfunction()

function(connector_install_package package component)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "VERSION" "")
  if(NOT arg_VERSION)
    message(FATAL_ERROR "connector_install_package(${package}): VERSION is required")
  endif()
  set(connector_package_version ${arg_VERSION})
  set(targets ${arg_UNPARSED_ARGUMENTS})
  set(runtime ${component}-runtime)
  set(dev ${component}-dev)
  set(cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/${package})
  set(generated ${CMAKE_CURRENT_BINARY_DIR}/package)
  string(TOLOWER ${package} pc_name)

  get_filename_component(folder ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  file(GLOB headers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  install(FILES ${headers}
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/${folder}
    COMPONENT ${dev})

  # Installed libraries find each other beside themselves, wherever the prefix
  # is (unless the loader searches there anyway, above), and the libraries
  # they link from elsewhere (an installed framework in a prefix of its own)
  # where they were linked.
  if(connector_origin_rpath)
    set_target_properties(${targets} PROPERTIES INSTALL_RPATH "$ORIGIN")
  endif()
  set_target_properties(${targets} PROPERTIES INSTALL_RPATH_USE_LINK_PATH ON)
  install(TARGETS ${targets}
    EXPORT ${package}Targets
    LIBRARY COMPONENT ${runtime} NAMELINK_COMPONENT ${dev})
  install(EXPORT ${package}Targets
    NAMESPACE Connector::
    DESTINATION ${cmake_dir}
    COMPONENT ${dev})

  configure_package_config_file(
    ${PROJECT_SOURCE_DIR}/cmake/${package}Config.cmake.in
    ${generated}/${package}Config.cmake
    INSTALL_DESTINATION ${cmake_dir})
  write_basic_package_version_file(
    ${generated}/${package}ConfigVersion.cmake
    VERSION ${connector_package_version}
    COMPATIBILITY SameMajorVersion)
  install(FILES
    ${generated}/${package}Config.cmake
    ${generated}/${package}ConfigVersion.cmake
    DESTINATION ${cmake_dir}
    COMPONENT ${dev})

  # The pkg-config file: the package's values now, its paths when it is
  # installed (cmake/ConnectorPkgConfigInstall.cmake says why).
  foreach(kind prefix libdir includedir)
    set(connector_pc_${kind} "@connector_pc_${kind}@")
  endforeach()
  configure_file(${PROJECT_SOURCE_DIR}/cmake/${pc_name}.pc.in ${generated}/${pc_name}.pc.in @ONLY)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/ConnectorPkgConfigInstall.cmake
    ${generated}/ConnectorPkgConfigInstall.cmake COPYONLY)
  install(CODE "
    set(connector_pc_input \"${generated}/${pc_name}.pc.in\")
    set(connector_pc_name ${pc_name}.pc)
    set(connector_pc_libdir_rel \"${CMAKE_INSTALL_LIBDIR}\")
    set(connector_pc_includedir_rel \"${CMAKE_INSTALL_INCLUDEDIR}\")
    include(\"${generated}/ConnectorPkgConfigInstall.cmake\")"
    COMPONENT ${dev})

  connector_install_both_parts(${component} ${runtime} ${dev})

endfunction()
