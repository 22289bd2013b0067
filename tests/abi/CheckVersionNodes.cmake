# A host built against this tree that uses what a release added (HOST, built
# from NewHost.cpp for 1.1.0 or NewHost130.cpp for 1.3.0, with no search path
# of its own) records that release's version node NODE among what it needs of
# libconnectorhitchhikerimpl.so.1; it runs on this build's library; and the
# loader refuses to start it on a library built from the same sources with a
# version script that stops before that node (WITHOUT_NODE_DIR), naming the
# node. Usage:
#   cmake -DREADELF=readelf -DHOST=new_host -DNODE=CONNECTOR_HITCHHIKER_1.1.0
#         -DLIBRARY_DIRS="dir;dir" -DWITHOUT_NODE_DIR=dir -P CheckVersionNodes.cmake
# LIBRARY_DIRS: the folders of this build's three libraries.
cmake_minimum_required(VERSION 3.25)
foreach(required READELF HOST NODE LIBRARY_DIRS WITHOUT_NODE_DIR)
  if(NOT ${required})
    message(FATAL_ERROR "${required} is not set")
  endif()
endforeach()
set(node ${NODE})
set(soname libconnectorhitchhikerimpl.so.1)

# 1. What the host needs: readelf's "Version needs" section names each file,
# then the versions needed of it, one line each.
execute_process(COMMAND ${READELF} --version-info --wide ${HOST}
  OUTPUT_VARIABLE info ERROR_VARIABLE errors RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${READELF} failed on ${HOST}: ${errors}")
endif()
string(FIND "${info}" "File: ${soname}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "${HOST} records no version needed of ${soname}:\n${info}")
endif()
string(SUBSTRING "${info}" ${at} -1 needs)
# Up to the next file's entry.
string(REGEX REPLACE "^(File: [^\n]*\n([^\n]*Name: [^\n]*\n)*).*" "\\1" needs "${needs}")
foreach(needed CONNECTOR_HITCHHIKER_1.0.0 ${node})
  string(FIND "${needs}" "Name: ${needed} " found)
  if(found EQUAL -1)
    message(FATAL_ERROR "${HOST} does not record ${needed} of ${soname}:\n${needs}")
  endif()
endforeach()
message(STATUS "the host needs of ${soname}:\n${needs}")

# 2. On this build's library it starts and runs.
list(JOIN LIBRARY_DIRS ":" path)
set(ENV{LD_LIBRARY_PATH} "${path}")
execute_process(COMMAND ${HOST} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the host failed on this build's library (${status}):\n${out}${err}")
endif()
message(STATUS "on this build's library: ${out}")

# 3. On the library without the node the loader stops it before main.
set(ENV{LD_LIBRARY_PATH} "${WITHOUT_NODE_DIR}:${path}")
execute_process(COMMAND ${HOST} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
set(expected "version `${node}' not found")
string(FIND "${err}" "${expected}" said)
if(status EQUAL 0 OR said EQUAL -1 OR NOT out STREQUAL "")
  message(FATAL_ERROR "on the library without ${node} the host was not refused with "
    "\"${expected}\" (status ${status}):\n${out}${err}")
endif()
string(STRIP "${err}" err)
message(STATUS "on the library without ${node}: ${err}")
