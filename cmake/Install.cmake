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

configure_file(${PROJECT_SOURCE_DIR}/cmake/connectorhitchhiker.pc.in
  ${PROJECT_BINARY_DIR}/connectorhitchhiker.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/connectorhitchhiker.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
