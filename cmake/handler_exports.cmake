# Reading the plug-in's export list (src/handler/export_table.h): its "X(ORDINAL, NAME,
# BYTES)" lines, one entry a line. Used at configure time, to write the module-definition
# file, and by the test scripts (cmake -P), so that every consumer reads the list the same
# way.
#
#   qx_read_handler_exports(FILE ENTRIES_VAR)
#     ENTRIES_VAR: "ORDINAL;NAME;BYTES" triples flattened as "ORDINAL:NAME:BYTES", in
#     ascending ordinal order.
function(qx_read_handler_exports file entries_var)
  # The macro's line continuations would escape the list separators: drop them first.
  file(READ ${file} text)
  string(REPLACE "\\" " " text "${text}")
  string(REPLACE ";" "," text "${text}")
  string(REPLACE "\n" ";" lines "${text}")
  set(entries)
  set(seen)
  foreach(line IN LISTS lines)
    if(NOT line MATCHES "^[ \t]*X\\(")
      continue()
    endif()
    if(NOT line MATCHES "^[ \t]*X\\(([0-9]+), ([A-Za-z_][A-Za-z0-9_]*), ([0-9]+)\\)[ \t]*$")
      message(FATAL_ERROR "${file}: not an X(ORDINAL, NAME, BYTES) entry: ${line}")
    endif()
    if(CMAKE_MATCH_1 IN_LIST seen OR CMAKE_MATCH_2 IN_LIST seen)
      message(FATAL_ERROR "${file}: ordinal or name listed twice: ${line}")
    endif()
    list(APPEND seen ${CMAKE_MATCH_1} ${CMAKE_MATCH_2})
    list(APPEND entries "${CMAKE_MATCH_1}:${CMAKE_MATCH_2}:${CMAKE_MATCH_3}")
  endforeach()
  if(entries STREQUAL "")
    message(FATAL_ERROR "${file}: no exports listed")
  endif()
  list(SORT entries COMPARE NATURAL)
  set(${entries_var} ${entries} PARENT_SCOPE)
endfunction()
