# Fails when the JSON writer or reader of QueueHitchhiker is among LIBRARY's
# exported dynamic symbols. Usage: cmake -DNM=nm -DLIBRARY=lib.so -P this.
foreach(required NM LIBRARY)
  if(NOT ${required})
    message(FATAL_ERROR "${required} is not set")
  endif()
endforeach()

execute_process(
  COMMAND ${NM} -D --defined-only --demangle ${LIBRARY}
  OUTPUT_VARIABLE symbols
  ERROR_VARIABLE errors
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${LIBRARY}: ${errors}")
endif()

# The exported constructor must be seen, or the list proves nothing.
string(FIND "${symbols}" "HitchhikerJsonSerialization::HitchhikerJsonSerialization(" exported)
if(exported EQUAL -1)
  message(FATAL_ERROR "The exported constructor of HitchhikerJsonSerialization is missing from "
                      "the dynamic symbols of ${LIBRARY}:\n${symbols}")
endif()

# "serializeQueueHitchhiker" matches the reader's name too.
string(REGEX MATCHALL "[^\n]*serializeQueueHitchhiker[^\n]*" leaked "${symbols}")
if(leaked)
  message(FATAL_ERROR "Exported but meant to stay inside the library:\n${leaked}")
endif()
message(STATUS "serializeQueueHitchhiker and deserializeQueueHitchhiker are not exported")
