# Install rules: headers, the three libraries, a CMake package and a
# pkg-config file.
include(CMakePackageConfigHelpers)

set(connector_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/ConnectorHitchhiker)

# The two folders keep their names under the include directory.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/framework ${PROJECT_SOURCE_DIR}/hitchhiker
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  FILES_MATCHING PATTERN "*.h"
  PATTERN "src" EXCLUDE
  PATTERN "impl" EXCLUDE)

# Installed libraries find each other beside themselves, wherever the prefix is.
set_target_properties(connectorcommon connectorframeworkapi connectorhitchhikerimpl PROPERTIES
  INSTALL_RPATH "$ORIGIN")

install(TARGETS connectorcommon connectorframeworkapi connectorhitchhikerimpl
  EXPORT ConnectorHitchhikerTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

install(EXPORT ConnectorHitchhikerTargets
  NAMESPACE Connector::
  DESTINATION ${connector_cmake_dir})

configure_package_config_file(
  ${PROJECT_SOURCE_DIR}/cmake/ConnectorHitchhikerConfig.cmake.in
  ${PROJECT_BINARY_DIR}/ConnectorHitchhikerConfig.cmake
  INSTALL_DESTINATION ${connector_cmake_dir})
write_basic_package_version_file(
  ${PROJECT_BINARY_DIR}/ConnectorHitchhikerConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/ConnectorHitchhikerConfig.cmake
  ${PROJECT_BINARY_DIR}/ConnectorHitchhikerConfigVersion.cmake
  DESTINATION ${connector_cmake_dir})

# The pkg-config file finds the prefix from its own place (pcfiledir), so an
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
configure_file(${PROJECT_SOURCE_DIR}/cmake/connectorhitchhiker.pc.in
  ${PROJECT_BINARY_DIR}/connectorhitchhiker.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/connectorhitchhiker.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
