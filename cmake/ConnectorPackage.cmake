# connector_install_package(PACKAGE COMPONENT VERSION version TARGETS...)
# Install rules for one package of the tree, every file of it in the install
# component COMPONENT, so that `cmake --install BUILD --component COMPONENT`
# installs that package alone:
#   - the TARGETS, exported as Connector::<alias>;
#   - the public headers of the calling folder (its *.h, not those of the
#     source folders below it) under the include directory, in a folder of
#     the same name;
#   - a CMake package PACKAGE at VERSION: a config file from
#     cmake/<PACKAGE>Config.cmake.in, a version file (a later version of the
#     same major stands in for an earlier one), the targets;
#   - a pkg-config file from cmake/<package, lower case>.pc.in.
# The two templates see the caller's variables, and the package's version as
# connector_package_version.
include(CMakePackageConfigHelpers)

# The pkg-config files find the prefix from their own place (pcfiledir), so an
# install moved elsewhere, or made with `cmake --install --prefix`, still
# points at itself. An absolute libdir or includedir is kept as given.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(connector_pc_prefix "${CMAKE_INSTALL_PREFIX}")
  set(connector_pc_libdir "${CMAKE_INSTALL_LIBDIR}")
else()
  file(RELATIVE_PATH connector_pc_up "/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/")
  string(REGEX REPLACE "/$" "" connector_pc_up "${connector_pc_up}")
  set(connector_pc_prefix "\${pcfiledir}/${connector_pc_up}")
  set(connector_pc_libdir "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(connector_pc_includedir "${CMAKE_INSTALL_INCLUDEDIR}")
else()
  set(connector_pc_includedir "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()

function(connector_install_package package component)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "VERSION" "")
  if(NOT arg_VERSION)
    message(FATAL_ERROR "connector_install_package(${package}): VERSION is required")
  endif()
  set(connector_package_version ${arg_VERSION})
  set(targets ${arg_UNPARSED_ARGUMENTS})
  set(cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/${package})
  set(generated ${CMAKE_CURRENT_BINARY_DIR}/package)
  string(TOLOWER ${package} pc_name)

  get_filename_component(folder ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  file(GLOB headers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  install(FILES ${headers}
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/${folder}
    COMPONENT ${component})

  # Installed libraries find each other beside themselves, wherever the prefix
  # is, and the libraries they link from elsewhere (an installed framework in
  # a prefix of its own) where they were linked.
  set_target_properties(${targets} PROPERTIES
    INSTALL_RPATH "$ORIGIN"
    INSTALL_RPATH_USE_LINK_PATH ON)
  install(TARGETS ${targets}
    EXPORT ${package}Targets
    COMPONENT ${component})
  install(EXPORT ${package}Targets
    NAMESPACE Connector::
    DESTINATION ${cmake_dir}
    COMPONENT ${component})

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
    COMPONENT ${component})

  configure_file(${PROJECT_SOURCE_DIR}/cmake/${pc_name}.pc.in ${generated}/${pc_name}.pc @ONLY)
  install(FILES ${generated}/${pc_name}.pc
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
    COMPONENT ${component})
endfunction()
