cmake_minimum_required(VERSION 3.25)
# Checks that the exported-name list, the names qorlex3.h marks QX_API and the dynamic
# symbols libqorlex3.so defines (its C names: the C++ it exports is libqorlex3-formats')
# are the same set, with functions and variables alike, and
# that the C program calls every listed function and uses every listed variable.
#   cmake -DLIST=qorlex3_exports.txt -DHEADER=qorlex3.h -DLIBRARY=libqorlex3.so -DNM=nm
#         -DPROGRAM=c_api_test.c -P check_exports.cmake
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/export_list.cmake)
qx_read_export_list(${LIST} listed listed_functions listed_variables)

set(failed FALSE)
macro(fail text)
  message(SEND_ERROR "${text}")
  set(failed TRUE)
endmacro()

# Compares two name lists; `what` says where each side comes from.
function(compare left left_what right right_what)
  foreach(name IN LISTS left)
    if(NOT name IN_LIST right)
      message(SEND_ERROR "${name}: in ${left_what}, not in ${right_what}")
    endif()
  endforeach()
  foreach(name IN LISTS right)
    if(NOT name IN_LIST left)
      message(SEND_ERROR "${name}: in ${right_what}, not in ${left_what}")
    endif()
  endforeach()
endfunction()

# The header: every declaration that begins with QX_API names one function or variable on
# its first line ("QX_API type name(" or "QX_API extern type name[").
file(STRINGS ${HEADER} lines REGEX "^[ \t]*QX_API[ \t]")
set(header_functions)
set(header_variables)
foreach(line IN LISTS lines)
  if(line MATCHES "([A-Za-z_][A-Za-z0-9_]*)[ \t]*\\(")
    list(APPEND header_functions ${CMAKE_MATCH_1})
  elseif(line MATCHES "^[ \t]*QX_API[ \t]+extern[ \t].*[ *]([A-Za-z_][A-Za-z0-9_]*)[ \t]*(\\[|;)")
    list(APPEND header_variables ${CMAKE_MATCH_1})
  else()
    message(SEND_ERROR "qorlex3.h: cannot tell what this QX_API line declares: ${line}")
  endif()
endforeach()
compare("${listed_functions}" "the list's functions" "${header_functions}" "qorlex3.h's functions")
compare("${listed_variables}" "the list's variables" "${header_variables}" "qorlex3.h's variables")

# The library: defined dynamic symbols, functions (T) and data (B, D, R) told apart.
execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY}
                OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${LIBRARY}")
endif()
string(REPLACE "\n" ";" symbols "${symbols}")
set(library_functions)
set(library_variables)
foreach(line IN LISTS symbols)
  if(line MATCHES "^[0-9a-fA-F]* *([A-Za-z]) ([^@ ]+)")
    set(type ${CMAKE_MATCH_1})
    set(name ${CMAKE_MATCH_2})
    if(type STREQUAL "A")  # version node names, not symbols
      continue()
    elseif(name MATCHES "^_Z")  # the C++ of the library's parts, for libqorlex3-formats
      continue()
    elseif(type MATCHES "^[TtWi]$")
      list(APPEND library_functions ${name})
    else()
      list(APPEND library_variables ${name})
    endif()
  endif()
endforeach()
compare("${listed_functions}" "the list's functions"
        "${library_functions}" "the library's functions")
compare("${listed_variables}" "the list's variables" "${library_variables}" "the library's data")

# The C program: a call "Name(" of every function, a use of every variable.
file(READ ${PROGRAM} program)
foreach(name IN LISTS listed_functions)
  if(NOT program MATCHES "[^A-Za-z0-9_]${name}[ \t]*\\(")
    message(SEND_ERROR "${name}: listed, but ${PROGRAM} never calls it")
  endif()
endforeach()
foreach(name IN LISTS listed_variables)
  if(NOT program MATCHES "[^A-Za-z0-9_]${name}[^A-Za-z0-9_]")
    message(SEND_ERROR "${name}: listed, but ${PROGRAM} never uses it")
  endif()
endforeach()
