# connector_library(TARGET ALIAS SOURCES...)
# One shared library of the project: namespaced alias Connector::ALIAS (also
# its exported name), versioned with a SONAME, C++17 stated as part of its
# interface, the source root on its build include path and the install's
# include directory on its installed one, and the project's warnings kept
# private. Every library of the tree is built through it.
function(connector_library target alias)
  add_library(${target} SHARED ${ARGN})
  add_library(Connector::${alias} ALIAS ${target})
  set_target_properties(${target} PROPERTIES
    EXPORT_NAME ${alias}
    VERSION ${PROJECT_VERSION}
    SOVERSION ${PROJECT_VERSION_MAJOR})
  target_compile_features(${target} PUBLIC cxx_std_17)
  target_include_directories(${target} PUBLIC
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  target_link_libraries(${target} PRIVATE $<BUILD_INTERFACE:connector_warnings>)
endfunction()
