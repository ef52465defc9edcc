# Checks the built plug-in's export and import tables as objdump -p shows them:
# - the module name is "qorlex3.ghl";
# - exactly the host's entry points (host_contract.h, written from the host's table and not
#   from the export list that builds the plug-in) are exported, by their names, at their
#   ordinals, and ordinal 207 is empty;
# - everything imported from sxgrid.rhl is imported by ordinal alone, operations 102 to
#   108 and 121, and every companion build exports each of those ordinals.
#
#   cmake -DOBJDUMP=... -DPLUGIN=qorlex3.ghl "-DCOMPANIONS=a/sxgrid.rhl;b/sxgrid.rhl"
#         -DHOST_CONTRACT=tests/handler/host_contract.h -P check_pe_tables.cmake

cmake_minimum_required(VERSION 3.25)

foreach(var OBJDUMP PLUGIN COMPANIONS HOST_CONTRACT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "check_pe_tables: ${var} is not set")
  endif()
endforeach()

set(failures 0)
macro(fail text)
  message(SEND_ERROR "${text}")
  math(EXPR failures "${failures} + 1")
endmacro()

function(read_tables file out)
  execute_process(COMMAND ${OBJDUMP} -p ${file} OUTPUT_VARIABLE text RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "objdump -p ${file} failed (${rc})")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# The lines of the section that starts with the line matching `start`, up to a blank line.
function(section text start out)
  string(REPLACE ";" "," text "${text}")
  string(REPLACE "\n" ";" lines "${text}")
  set(inside FALSE)
  set(result)
  foreach(line IN LISTS lines)
    if(inside)
      if(line MATCHES "^[ \t\r]*$")
        break()
      endif()
      list(APPEND result "${line}")
    elseif(line MATCHES "${start}")
      set(inside TRUE)
    endif()
  endforeach()
  set(${out} "${result}" PARENT_SCOPE)
endfunction()

# Ordinals of an export address table: "[   0] +base[ 101] 1dc0 Export RVA".
function(exported_ordinals text out)
  section("${text}" "^Export Address Table -- Ordinal Base" lines)
  set(result)
  foreach(line IN LISTS lines)
    if(line MATCHES "\\+base\\[ *([0-9]+)\\] +[0-9a-fA-F]+ ")
      list(APPEND result ${CMAKE_MATCH_1})
    endif()
  endforeach()
  set(${out} "${result}" PARENT_SCOPE)
endfunction()

# --- Exports of the plug-in ----------------------------------------------------------------
read_tables(${PLUGIN} plugin)

if(NOT plugin MATCHES "\nName[ \t]+[0-9a-fA-F]+ qorlex3\\.ghl\n")
  fail("the export table does not name the module qorlex3.ghl")
endif()

if(plugin MATCHES "Ordinal Base[ \t]+([0-9]+)")
  set(base ${CMAKE_MATCH_1})
else()
  fail("no ordinal base in the export table")
  set(base 0)
endif()

# NAME=ORDINAL for every entry point of the host's (its X(ORDINAL, NAME, BYTES) lines read
# as the export list's are).
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/handler_exports.cmake)
qx_read_handler_exports(${HOST_CONTRACT} entries)
set(expected)
foreach(entry IN LISTS entries)
  string(REPLACE ":" ";" fields "${entry}")
  list(GET fields 0 ordinal)
  list(GET fields 1 name)
  list(APPEND expected "${name}=${ordinal}")
endforeach()

# "[ 100] GH_Open": the bracketed number is the ordinal minus the base.
section("${plugin}" "^\\[Ordinal/Name Pointer\\] Table" name_lines)
set(found)
foreach(line IN LISTS name_lines)
  if(line MATCHES "^[ \t]*\\[ *([0-9]+)\\] ([^ \t]+)")
    math(EXPR ordinal "${CMAKE_MATCH_1} + ${base}")
    list(APPEND found "${CMAKE_MATCH_2}=${ordinal}")
  endif()
endforeach()
list(SORT found)
set(wanted ${expected})
list(SORT wanted)
if(NOT found STREQUAL wanted)
  fail("exported names and ordinals differ\n  found:    ${found}\n  expected: ${wanted}")
endif()

exported_ordinals("${plugin}" ordinals)
set(wanted_ordinals)
foreach(entry IN LISTS expected)
  string(REGEX REPLACE ".*=" "" ordinal "${entry}")
  list(APPEND wanted_ordinals ${ordinal})
endforeach()
list(SORT ordinals COMPARE NATURAL)
list(SORT wanted_ordinals COMPARE NATURAL)
if(NOT ordinals STREQUAL wanted_ordinals)
  fail("export address table holds ordinals ${ordinals}, expected ${wanted_ordinals}")
endif()
if("207" IN_LIST ordinals)
  fail("ordinal 207 is exported")
endif()

# --- Imports from the companion ----------------------------------------------------------
section("${plugin}" "DLL Name: sxgrid\\.rhl" import_lines)
set(imports)
foreach(line IN LISTS import_lines)
  if(line MATCHES "^[ \t]*vma:")
    continue()
  endif()
  # By ordinal: "8000006b	  107  <none>"; by name the member name stands in place of <none>.
  if(line MATCHES "^[ \t]*([0-9a-fA-F]+)[ \t]+([0-9]+)[ \t]+(.*)$")
    set(thunk ${CMAKE_MATCH_1})
    set(number ${CMAKE_MATCH_2})
    string(STRIP "${CMAKE_MATCH_3}" member)
    math(EXPR by_ordinal "(0x${thunk} >> 31) & 1")
    if(NOT by_ordinal EQUAL 1 OR NOT member STREQUAL "<none>")
      fail("sxgrid.rhl import not by ordinal: ${line}")
    endif()
    list(APPEND imports ${number})
  else()
    fail("unreadable import line: ${line}")
  endif()
endforeach()
list(SORT imports COMPARE NATURAL)
set(wanted_imports 102 103 104 105 106 107 108 121)
if(NOT imports STREQUAL wanted_imports)
  fail("imports from sxgrid.rhl are ${imports}, expected ${wanted_imports}")
endif()

foreach(companion IN LISTS COMPANIONS)
  read_tables(${companion} companion_text)
  if(NOT companion_text MATCHES "\nName[ \t]+[0-9a-fA-F]+ sxgrid\\.rhl\n")
    fail("${companion} does not name its module sxgrid.rhl")
  endif()
  exported_ordinals("${companion_text}" offered)
  foreach(ordinal IN LISTS imports)
    if(NOT ordinal IN_LIST offered)
      fail("${companion} does not export ordinal ${ordinal}, which the plug-in imports")
    endif()
  endforeach()
endforeach()

if(failures GREATER 0)
  message(FATAL_ERROR "check_pe_tables: ${failures} failure(s)")
endif()
message(STATUS "check_pe_tables: exports, module name and companion imports as expected")
