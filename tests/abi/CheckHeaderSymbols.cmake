# Fails if OBJECT, the object code of one translation unit built from the
# public headers (HeaderSymbols.cpp), holds a GNU-unique symbol of connector::
# (nm's `u`, readelf's UNIQUE binding). The compiler emits one for an inline
# variable, a static data member of a class template or a static local of an
# inline function, at default visibility; every host that includes the header
# gets it, and the loader never unloads a shared object that defines one. The
# standard library's own such symbols are listed, not refused: they are a
# host's to avoid (README, "Writing a plug-in").
# Usage: cmake -DNM=nm -DREADELF=readelf -DOBJECT=file.o -P CheckHeaderSymbols.cmake
cmake_minimum_required(VERSION 3.25)
foreach(required NM READELF OBJECT)
  if(NOT ${required})
    message(FATAL_ERROR "${required} is not set")
  endif()
endforeach()

execute_process(COMMAND ${NM} --demangle ${OBJECT}
  OUTPUT_VARIABLE nm_text ERROR_VARIABLE errors RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${OBJECT}: ${errors}")
endif()
execute_process(COMMAND ${READELF} --syms --wide ${OBJECT}
  OUTPUT_VARIABLE readelf_text ERROR_VARIABLE errors RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${READELF} failed on ${OBJECT}: ${errors}")
endif()

# nm: "<address> u <demangled name>"; readelf: "... OBJECT UNIQUE ... <mangled>".
string(REGEX MATCHALL "[^\n]* u [^\n]*" nm_unique "${nm_text}")
string(REGEX MATCHALL "[^\n]* UNIQUE [^\n]*" readelf_unique "${readelf_text}")
set(ours "")
set(others "")
foreach(line IN LISTS nm_unique)
  string(REGEX REPLACE "^[0-9a-f ]* u " "" symbol "${line}")
  if(symbol MATCHES "connector::")
    list(APPEND ours "${symbol}")
  else()
    list(APPEND others "${symbol}")
  endif()
endforeach()
foreach(line IN LISTS readelf_unique)
  # A mangled name of connector:: holds its source name, 9connector.
  if(line MATCHES "9connector")
    list(APPEND ours "${line}")
  endif()
endforeach()

if(ours)
  list(JOIN ours "\n  " listed)
  message(FATAL_ERROR "GNU-unique symbols of connector:: in a host's object code:\n  ${listed}")
endif()
list(LENGTH others count)
list(JOIN others ", " listed)
message(STATUS "no GNU-unique symbol of connector::; the standard library's (${count}): ${listed}")
