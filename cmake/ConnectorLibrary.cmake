# connector_library(TARGET ALIAS VERSION version VERSION_SCRIPT file SOURCES...)
# One shared library of the project: namespaced alias Connector::ALIAS (also
# its exported name), versioned VERSION (MAJOR.MINOR.PATCH) with the SONAME
# libTARGET.so.MAJOR, its dynamic symbols and their version nodes those the
# linker version script VERSION_SCRIPT names (everything else local), C++17
# stated as part of its interface, its headers on its build include path and
# the install's include directory on its installed one, and the project's
# warnings kept private.
# Every library of the tree is built through it.
#
# The headers of a library are those of the folder that calls this (framework/
# or hitchhiker/), included as <folder/...>. The build include path does not
# name the source root, which would resolve every folder's headers: it names a
# root of the library's own in the build tree, holding one link, <folder>, to
# that folder. So a library sees its own headers and those of what it links,
# and no other: the library built against an installed framework gets the
# framework's headers from that framework, never from framework/ here.
function(connector_library target alias)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "VERSION;VERSION_SCRIPT" "")
  if(NOT arg_VERSION MATCHES "^([0-9]+)\\.[0-9]+\\.[0-9]+$")
    message(FATAL_ERROR "connector_library(${target}): VERSION must be MAJOR.MINOR.PATCH, "
      "not \"${arg_VERSION}\"")
  endif()
  set(major ${CMAKE_MATCH_1})
  if(NOT arg_VERSION_SCRIPT)
    message(FATAL_ERROR "connector_library(${target}): VERSION_SCRIPT is required")
  endif()
  get_filename_component(version_script ${arg_VERSION_SCRIPT} ABSOLUTE)
  get_filename_component(folder ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  set(include_root ${CMAKE_CURRENT_BINARY_DIR}/include)
  file(MAKE_DIRECTORY ${include_root})
  file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR} ${include_root}/${folder} SYMBOLIC)

  add_library(${target} SHARED ${arg_UNPARSED_ARGUMENTS})
  add_library(Connector::${alias} ALIAS ${target})
  set_target_properties(${target} PROPERTIES
    EXPORT_NAME ${alias}
    VERSION ${arg_VERSION}
    SOVERSION ${major}
    LINK_DEPENDS ${version_script}
    CONNECTOR_VERSION_SCRIPT ${version_script})
  target_link_options(${target} PRIVATE "LINKER:--version-script=${version_script}")
  target_compile_features(${target} PUBLIC cxx_std_17)
  target_include_directories(${target} PUBLIC
    $<BUILD_INTERFACE:${include_root}>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  target_link_libraries(${target} PRIVATE $<BUILD_INTERFACE:connector_warnings>)
endfunction()
