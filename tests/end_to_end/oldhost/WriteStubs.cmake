# Writes the C++ source of a link stub: a shared library that defines, with
# default visibility and no version, every symbol of one of release 1.0.0's
# libraries as listed in exports-1.0.0/ (kind, size, name), each under its own
# name through an asm label. A function is an empty body; an object is SIZE
# zero bytes, so that a host's copy relocation against it is sized as 1.0.0's
# was. Weak and GNU-unique symbols (W, V, u) are weak. The stubs are linked
# against and never run: the host records their SONAMEs and its unversioned
# references, as a host linked against 1.0.0 does.
# Run with cmake -P; every input is a -D:
#   LIST    the list of symbols
#   OUTPUT  the source file to write
cmake_minimum_required(VERSION 3.25)
foreach(input LIST OUTPUT)
  if(NOT DEFINED ${input})
    message(FATAL_ERROR "WriteStubs.cmake: -D${input}=... is required")
  endif()
endforeach()

file(STRINGS ${LIST} lines REGEX "^[^#]")
set(text "// Written by WriteStubs.cmake from ${LIST}.\nextern \"C\" {\n")
set(index 0)
foreach(line IN LISTS lines)
  if(NOT line MATCHES "^([A-Za-z]) ([0-9]+) ([^ ]+)$")
    message(FATAL_ERROR "${LIST}: not \"KIND SIZE NAME\": ${line}")
  endif()
  set(kind ${CMAKE_MATCH_1})
  set(size ${CMAKE_MATCH_2})
  set(name ${CMAKE_MATCH_3})
  set(attributes "visibility(\"default\")")
  if(kind MATCHES "^[WVvwu]$")
    string(APPEND attributes ", weak")
  endif()
  set(stub "connector_stub_${index}")
  if(kind MATCHES "^[TtWw]$")
    string(APPEND text "__attribute__((${attributes})) void ${stub}() __asm__(\"${name}\");\n"
      "void ${stub}() {}\n")
  elseif(kind MATCHES "^[DdBbRrVvu]$")
    if(size EQUAL 0)
      set(size 1)
    endif()
    string(APPEND text "__attribute__((${attributes})) extern char ${stub}[${size}] "
      "__asm__(\"${name}\");\nchar ${stub}[${size}] = {};\n")
  else()
    message(FATAL_ERROR "${LIST}: a symbol of kind ${kind}, which a stub cannot stand for: ${name}")
  endif()
  math(EXPR index "${index} + 1")
endforeach()
string(APPEND text "}\n")
file(WRITE ${OUTPUT} "${text}")
