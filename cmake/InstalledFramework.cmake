# The framework the library is built into, installed elsewhere and found as the
# CMake package ConnectorFramework. The library links its two libraries and
# includes its headers as <framework/...>; both are checked here, so that a
# framework lacking one fails at configure time naming what it lacks, not at
# compile or link time.
find_package(ConnectorFramework CONFIG REQUIRED)

# connector_framework_include_dirs(OUT TARGETS...): the include directories
# the TARGETS give their users, through everything they link as well.
function(connector_framework_include_dirs out)
  set(pending ${ARGN})
  set(seen "")
  set(dirs "")
  while(pending)
    list(POP_FRONT pending target)
    if(NOT TARGET "${target}" OR target IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${target})
    get_target_property(includes ${target} INTERFACE_INCLUDE_DIRECTORIES)
    if(includes)
      list(APPEND dirs ${includes})
    endif()
    get_target_property(links ${target} INTERFACE_LINK_LIBRARIES)
    if(links)
      list(APPEND pending ${links})
    endif()
  endwhile()
  set(${out} ${dirs} PARENT_SCOPE)
endfunction()

# connector_check_framework(): stops the configuration if the framework found
# lacks one of its two targets or a header the library includes.
function(connector_check_framework)
  set(targets Connector::common Connector::frameworkapi)
  foreach(target IN LISTS targets)
    if(NOT TARGET ${target})
      message(FATAL_ERROR "The framework found in ${ConnectorFramework_DIR} does not define the "
        "target ${target}. The library links Connector::common and Connector::frameworkapi: "
        "the ConnectorFramework package must define both.")
    endif()
  endforeach()

  connector_framework_include_dirs(include_dirs ${targets})
  file(GLOB sources ${PROJECT_SOURCE_DIR}/hitchhiker/*.h ${PROJECT_SOURCE_DIR}/hitchhiker/impl/*)
  foreach(source IN LISTS sources)
    file(STRINGS ${source} lines REGEX "^#include <framework/[^>]+>")
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "^#include <(framework/[^>]+)>.*" "\\1" header "${line}")
      set(found FALSE)
      foreach(dir IN LISTS include_dirs)
        if(EXISTS "${dir}/${header}")
          set(found TRUE)
          break()
        endif()
      endforeach()
      if(NOT found)
        file(RELATIVE_PATH includer ${PROJECT_SOURCE_DIR} ${source})
        string(JOIN ", " searched ${include_dirs})
        if(searched STREQUAL "")
          set(searched "none")
        endif()
        message(FATAL_ERROR "The framework found in ${ConnectorFramework_DIR} does not give the "
          "header <${header}>, which ${includer} includes. The include directories of its "
          "targets: ${searched}.")
      endif()
    endforeach()
  endforeach()
endfunction()

connector_check_framework()
