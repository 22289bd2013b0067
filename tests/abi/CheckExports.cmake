# Fails unless LIBRARY's dynamic symbol table holds the connector:: interface
# and nothing else, every symbol in a version node its version script names:
#   - each defined symbol (its demangled name) is a function or variable of
#     connector::, or the typeinfo, typeinfo name, vtable or VTT of a type of
#     connector:: (no instantiation of the standard library's, Poco's or
#     Boost's, which every user makes for itself);
#   - none is GNU-unique (nm's `u`, readelf's UNIQUE): such a symbol keeps the
#     library mapped after its last dlclose();
#   - each carries a version, one of the nodes of VERSION_SCRIPT, and every
#     node there holds at least one symbol.
# Usage: cmake -DNM=nm -DREADELF=readelf -DLIBRARY=lib.so
#              -DVERSION_SCRIPT=exports.map -P CheckExports.cmake
cmake_minimum_required(VERSION 3.25)
foreach(required NM READELF LIBRARY VERSION_SCRIPT)
  if(NOT ${required})
    message(FATAL_ERROR "${required} is not set")
  endif()
endforeach()
get_filename_component(name ${LIBRARY} NAME)

# The nodes the script defines: a name at the start of a line, then `{`.
file(STRINGS ${VERSION_SCRIPT} node_lines REGEX "^[A-Za-z_][A-Za-z0-9_.]* *{")
set(nodes "")
foreach(line IN LISTS node_lines)
  string(REGEX REPLACE " *{.*" "" node "${line}")
  list(APPEND nodes ${node})
endforeach()
if(NOT nodes)
  message(FATAL_ERROR "${VERSION_SCRIPT} defines no version node")
endif()

# nm's lines for the defined dynamic symbols, demangled.
execute_process(COMMAND ${NM} -D --defined-only --demangle ${LIBRARY}
  OUTPUT_VARIABLE text ERROR_VARIABLE errors RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${LIBRARY}: ${errors}")
endif()
# A symbol's name holds no `;`, but may hold brackets ([abi:cxx11]), which
# a CMake list does not split inside: stand-ins keep the list intact.
string(REPLACE "[" "<open>" text "${text}")
string(REPLACE "]" "<close>" text "${text}")
string(REGEX REPLACE "\n$" "" text "${text}")
string(REPLACE "\n" ";" lines "${text}")

set(outside "")
set(unique "")
set(unversioned "")
set(foreign "")
set(used_nodes "")
set(count 0)
foreach(line IN LISTS lines)
  # "<address> <type> <name>@@<node>" (or @<node> for a version not default).
  if(NOT line MATCHES "^[0-9a-f]+ (.) (.*)$")
    message(FATAL_ERROR "unexpected line from ${NM}: ${line}")
  endif()
  set(type "${CMAKE_MATCH_1}")
  set(symbol "${CMAKE_MATCH_2}")
  string(REPLACE "<open>" "[" symbol "${symbol}")
  string(REPLACE "<close>" "]" symbol "${symbol}")
  set(node "")
  if(symbol MATCHES "^(.*[^@])@@?([A-Za-z0-9_.]+)$")
    set(symbol "${CMAKE_MATCH_1}")
    set(node "${CMAKE_MATCH_2}")
  endif()
  # The version definitions themselves: absolute symbols named as their node.
  if(type STREQUAL "A" AND symbol IN_LIST nodes)
    continue()
  endif()
  math(EXPR count "${count} + 1")
  if(type STREQUAL "u")
    list(APPEND unique "${symbol}")
  endif()
  if(NOT symbol MATCHES "^((typeinfo for|typeinfo name for|vtable for|VTT for) )?connector::")
    list(APPEND outside "${symbol}")
  endif()
  if(node STREQUAL "")
    list(APPEND unversioned "${symbol}")
  elseif(NOT node IN_LIST nodes)
    list(APPEND foreign "${symbol} (${node})")
  else()
    list(APPEND used_nodes ${node})
  endif()
endforeach()

execute_process(COMMAND ${READELF} --dyn-syms --wide ${LIBRARY}
  OUTPUT_VARIABLE dynsyms ERROR_VARIABLE errors RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${READELF} failed on ${LIBRARY}: ${errors}")
endif()
string(REGEX MATCHALL "[^\n]* UNIQUE [^\n]*" unique_bindings "${dynsyms}")

set(failures "")
foreach(kind outside unique unique_bindings unversioned foreign)
  if(${kind})
    list(JOIN ${kind} "\n  " listed)
    set(what_outside "exported outside the connector:: interface")
    set(what_unique "GNU-unique (nm)")
    set(what_unique_bindings "with a UNIQUE binding (readelf)")
    set(what_unversioned "without a version")
    set(what_foreign "in a version node ${VERSION_SCRIPT} does not define")
    string(APPEND failures "\n${name}: symbols ${what_${kind}}:\n  ${listed}")
  endif()
endforeach()
foreach(node IN LISTS nodes)
  if(NOT node IN_LIST used_nodes)
    string(APPEND failures "\n${name}: the version node ${node} holds no symbol")
  endif()
endforeach()
if(failures)
  message(FATAL_ERROR "${failures}")
endif()
list(JOIN nodes ", " listed_nodes)
message(STATUS "${name}: ${count} symbols, all of connector::, in ${listed_nodes}")
