# Installs the whole build tree, both packages, into one fresh prefix and uses
# it as an outside project would: through find_package (CMake) and through
# pkg-config. Both consumers are built and run. Run with cmake -P; every input
# is a -D:
#   BUILD_DIR     the project's build tree (already built, stand-ins bundled)
#   WORK_DIR      scratch directory, wiped first
#   and the consumer inputs of PackageSupport.cmake.
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/PackageSupport.cmake)
require_inputs(BUILD_DIR WORK_DIR INCLUDEDIR)

set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})

# 1. Install.
run("install" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
foreach(header framework/Future.h framework/Message.h hitchhiker/HitchhikerServiceImpl.h
               hitchhiker/QueueHitchhiker.h)
  if(NOT EXISTS ${prefix}/${INCLUDEDIR}/${header})
    message(FATAL_ERROR "header not installed: ${INCLUDEDIR}/${header}")
  endif()
endforeach()
foreach(private hitchhiker/impl framework/src)
  if(EXISTS ${prefix}/${INCLUDEDIR}/${private})
    message(FATAL_ERROR "private folder installed: ${INCLUDEDIR}/${private}")
  endif()
endforeach()

# 2. The consumers, finding both packages in the one prefix.
check_consumers(${WORK_DIR} ${prefix} ${prefix})
