cmake_minimum_required(VERSION 3.25)
# Installs the build into a fresh prefix outside both trees and checks the layout. For the
# Linux build it then runs the installed qgrid, and builds a consumer program from the
# installed files alone, once through pkg-config and once through find_package; each build
# must run and print the block it reads.
# The installed program must name no folder of the build, and its demo finds the plug-in
# only where it is told, beside itself, or in the build tree it runs from.
#   cmake -DBUILD_DIR=... -DCONSUMER=tests/c_api/consumer -DC_COMPILER=cc
#         -DGENERATOR=Ninja -DPKG_CONFIG=pkg-config -DSTRIP=strip -DQGRID=.../qgrid
#         -DPLUGIN_DIR=.../plugin -P install_test.cmake
#   cmake -DBUILD_DIR=... -DWINDOWS=ON -DSTRIP=strip -P install_test.cmake   (layout only)
set(expected "3x2: 2 3 null 6\n")
string(CONCAT expected_formats "3x2: 1 2 3 4 null 6\ncancelled: 1 after 1 call, a.tif kept\n"
                              "missing: status 1: names the file\n")

string(RANDOM LENGTH 12 tag)
set(tmp "$ENV{TMPDIR}")
if(tmp STREQUAL "")
  set(tmp /tmp)
endif()
set(work ${tmp}/qorlex3_install_${tag})
set(prefix ${work}/prefix)
file(MAKE_DIRECTORY ${work})

function(run what)
  cmake_parse_arguments(ARG "" "OUTPUT" "COMMAND;ENV" ${ARGN})
  execute_process(COMMAND ${CMAKE_COMMAND} -E env ${ARG_ENV} ${ARG_COMMAND}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    file(REMOVE_RECURSE ${work})
    message(FATAL_ERROR "${what} failed (${rc}):\n${ARG_COMMAND}\n${out}\n${err}")
  endif()
  if(ARG_OUTPUT)
    set(${ARG_OUTPUT} "${out}" PARENT_SCOPE)
  endif()
endfunction()

run("installing" COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

# The layout, and nothing of the tests or the stand-ins in it (nor, on Linux, the plug-in;
# nor, on Windows, an import library of the plug-in's host entry points).
if(WINDOWS)
  set(required bin/qgrid.exe bin/qorlex3.ghl include/qorlex3.h)
  set(refused "\\.(rhl|a|lib)$|test")
else()
  set(required bin/qgrid lib/libqorlex3.so lib/libqorlex3.so.1 include/qorlex3.h
               lib/pkgconfig/qorlex3.pc lib/cmake/qorlex3/qorlex3Config.cmake
               lib/cmake/qorlex3/qorlex3ConfigVersion.cmake
               lib/libqorlex3-formats.so lib/libqorlex3-formats.so.1 include/qorlex3_formats.h
               lib/pkgconfig/qorlex3-formats.pc)
  set(refused "\\.(ghl|rhl|a)$|test")
endif()
foreach(file IN LISTS required)
  if(NOT EXISTS ${prefix}/${file})
    file(REMOVE_RECURSE ${work})
    message(FATAL_ERROR "not installed: ${file}")
  endif()
endforeach()
file(GLOB_RECURSE installed RELATIVE ${prefix} ${prefix}/*)
foreach(file IN LISTS installed)
  if(file MATCHES "${refused}")
    file(REMOVE_RECURSE ${work})
    message(FATAL_ERROR "installed although only tests use it: ${file}")
  endif()
endforeach()

# What the installed program holds apart from its debugging information (which records
# where it was compiled) names no folder of the build tree.
if(WINDOWS)
  set(installed_qgrid ${prefix}/bin/qgrid.exe)
else()
  set(installed_qgrid ${prefix}/bin/qgrid)
endif()
run("stripping a copy of the installed qgrid"
    COMMAND ${STRIP} --strip-debug -o ${work}/qgrid_stripped ${installed_qgrid})
string(REGEX REPLACE "([][+.*()^$?|\\])" "\\\\\\1" build_pattern "${BUILD_DIR}")
file(STRINGS ${work}/qgrid_stripped build_paths REGEX "${build_pattern}")
if(build_paths)
  file(REMOVE_RECURSE ${work})
  message(FATAL_ERROR "the installed qgrid names the build tree: ${build_paths}")
endif()

if(WINDOWS)
  file(REMOVE_RECURSE ${work})
  message(STATUS "installed into a fresh prefix: ${installed}")
  return()
endif()

# demo ARGS... [EXIT n] [SAYS text...]: runs `qgrid demo` of QGRID_PROGRAM; the exit code and
# what it prints must be these.
function(demo what)
  cmake_parse_arguments(ARG "" "PROGRAM;EXIT" "ARGS;SAYS" ${ARGN})
  execute_process(COMMAND ${ARG_PROGRAM} demo ${ARG_ARGS} WORKING_DIRECTORY ${work}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(failure "")
  if(NOT rc EQUAL ARG_EXIT)
    set(failure "exit code ${rc}, not ${ARG_EXIT}")
  endif()
  foreach(text IN LISTS ARG_SAYS)
    string(FIND "${out}${err}" "${text}" at)
    if(at EQUAL -1)
      set(failure "${failure}; no \"${text}\"")
    endif()
  endforeach()
  if(failure)
    file(REMOVE_RECURSE ${work})
    message(FATAL_ERROR "qgrid demo ${what}: ${failure}\n${ARG_PROGRAM} demo ${ARG_ARGS}\n"
                        "${out}\n${err}")
  endif()
endfunction()

# Nothing beside the installed program and no build tree around it: the demo asks for the
# plug-in; given the build's, it runs.
demo("installed, without a plug-in" PROGRAM ${installed_qgrid} ARGS ${work}/demo_none EXIT 2
     SAYS "give one with --plugin PATH")
demo("installed, with --plugin" PROGRAM ${installed_qgrid}
     ARGS ${work}/demo_given --plugin ${PLUGIN_DIR}/qorlex3.ghl EXIT 0
     SAYS "loaded ${PLUGIN_DIR}/qorlex3.ghl with the stand-in companion" "GH_Close: 1")
# A copy of the program with the plug-in and the companion beside it takes that plug-in,
# which loads the companion beside itself.
file(COPY ${installed_qgrid} ${PLUGIN_DIR}/qorlex3.ghl ${PLUGIN_DIR}/sxgrid.rhl
     DESTINATION ${work}/beside)
demo("with the plug-in beside it" PROGRAM ${work}/beside/qgrid ARGS ${work}/demo_beside EXIT 0
     SAYS "loaded ${work}/beside/qorlex3.ghl with the stand-in companion" "GH_Close: 1")
# The plug-in alone is refused at load: it needs its companion beside it and names no
# other place to find one.
file(COPY ${PLUGIN_DIR}/qorlex3.ghl DESTINATION ${work}/alone)
demo("with a plug-in that has no companion" PROGRAM ${installed_qgrid}
     ARGS ${work}/demo_alone --plugin ${work}/alone/qorlex3.ghl EXIT 1
     SAYS "cannot load the plug-in \"${work}/alone/qorlex3.ghl\" (error 126)")
# The build tree's program takes the plug-in built with it.
demo("from the build tree" PROGRAM ${QGRID} ARGS ${work}/demo_build EXIT 0
     SAYS "loaded ${PLUGIN_DIR}/qorlex3.ghl with the stand-in companion" "GH_Close: 1")

# The installed tool runs from the prefix: an ASCII grid imported and its cells printed.
file(WRITE ${work}/tool/small.asc
     "ncols 3\nnrows 2\nxllcorner 0\nyllcorner 0\ncellsize 1\nNODATA_value -9999\n"
     "1 2 3\n4 -9999 6\n")
run("the installed qgrid's import"
    COMMAND ${prefix}/bin/qgrid import ${work}/tool/small.asc ${work}/tool/small.grd --codes 4 --quiet)
run("the installed qgrid's cells" COMMAND ${prefix}/bin/qgrid cells ${work}/tool/small.grd 0 0 2 3
    OUTPUT printed)
if(NOT printed STREQUAL "0: 1 2 3\n1: 4 NaN 6\n")
  file(REMOVE_RECURSE ${work})
  message(FATAL_ERROR "the installed qgrid printed \"${printed}\"")
endif()

# The consumer's sources are copied away from the tree, so that only the prefix is seen.
file(COPY ${CONSUMER}/consumer.c ${CONSUMER}/formats_consumer.c ${CONSUMER}/CMakeLists.txt
     DESTINATION ${work}/source)

# pkg-config, which looks only under the prefix.
set(pc_env PKG_CONFIG_LIBDIR=${prefix}/lib/pkgconfig PKG_CONFIG_PATH=)
run("pkg-config" COMMAND ${PKG_CONFIG} --cflags --libs qorlex3 ENV ${pc_env} OUTPUT flags)
string(STRIP "${flags}" flags)
separate_arguments(flags UNIX_COMMAND "${flags}")
# The installed header is plain C99: no warning under -pedantic.
run("building with pkg-config's flags as C99, pedantic"
    COMMAND ${C_COMPILER} -std=c99 -pedantic -Wall -Wextra -Werror ${work}/source/consumer.c
            -o ${work}/consumer_pc ${flags})
file(MAKE_DIRECTORY ${work}/run_pc)
# The prefix lies outside the system's library folders: the flags' run path finds the library.
run("running the pkg-config build" COMMAND ${work}/consumer_pc ${work}/run_pc
    ENV --unset=LD_LIBRARY_PATH OUTPUT printed)
if(NOT printed STREQUAL expected)
  file(REMOVE_RECURSE ${work})
  message(FATAL_ERROR "the pkg-config build printed \"${printed}\", not \"${expected}\"")
endif()

# The conversions' library through its own pkg-config file, which brings qorlex3's.
run("pkg-config of qorlex3-formats" COMMAND ${PKG_CONFIG} --cflags --libs qorlex3-formats
    ENV ${pc_env} OUTPUT formats_flags)
string(STRIP "${formats_flags}" formats_flags)
separate_arguments(formats_flags UNIX_COMMAND "${formats_flags}")
run("building the conversions' consumer with pkg-config's flags as C99, pedantic"
    COMMAND ${C_COMPILER} -std=c99 -pedantic -Wall -Wextra -Werror
            ${work}/source/formats_consumer.c -o ${work}/formats_consumer_pc ${formats_flags})
file(MAKE_DIRECTORY ${work}/run_formats_pc)
run("running the conversions' pkg-config build"
    COMMAND ${work}/formats_consumer_pc ${work}/run_formats_pc
    ENV --unset=LD_LIBRARY_PATH OUTPUT printed)
if(NOT printed STREQUAL expected_formats)
  file(REMOVE_RECURSE ${work})
  message(FATAL_ERROR "the conversions' pkg-config build printed \"${printed}\", not "
                      "\"${expected_formats}\"")
endif()

# find_package, through the prefix alone.
run("configuring with find_package"
    COMMAND ${CMAKE_COMMAND} -S ${work}/source -B ${work}/build -G ${GENERATOR}
            -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_PREFIX_PATH=${prefix}
            -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF)
run("building with find_package" COMMAND ${CMAKE_COMMAND} --build ${work}/build)
file(MAKE_DIRECTORY ${work}/run_cmake)
# The build's run path leads to the prefix's library.
run("running the find_package build" COMMAND ${work}/build/consumer ${work}/run_cmake
    OUTPUT printed)
if(NOT printed STREQUAL expected)
  file(REMOVE_RECURSE ${work})
  message(FATAL_ERROR "the find_package build printed \"${printed}\", not \"${expected}\"")
endif()
file(MAKE_DIRECTORY ${work}/run_formats_cmake)
run("running the conversions' find_package build"
    COMMAND ${work}/build/formats_consumer ${work}/run_formats_cmake OUTPUT printed)
if(NOT printed STREQUAL expected_formats)
  file(REMOVE_RECURSE ${work})
  message(FATAL_ERROR "the conversions' find_package build printed \"${printed}\"")
endif()

file(REMOVE_RECURSE ${work})
message(STATUS "installed into a fresh prefix; both consumer builds printed ${expected}")
