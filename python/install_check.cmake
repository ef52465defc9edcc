cmake_minimum_required(VERSION 3.25)
# Installs the build into a fresh prefix and checks the Python package from there alone:
#   cmake -DBUILD_DIR=... -DSITE=lib/python3.11/site-packages -DPYTHON=/usr/bin/python3
#         -DCHECK=python/install_check.py -P install_check.cmake
string(RANDOM LENGTH 12 tag)
set(tmp "$ENV{TMPDIR}")
if(tmp STREQUAL "")
  set(tmp /tmp)
endif()
set(prefix ${tmp}/qorlex3_python_install_${tag})

execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix}
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(rc EQUAL 0)
  # Only the prefix's site-packages folder on the path: not the build tree's package.
  execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=PYTHONPATH PYTHONPATH=${prefix}/${SITE}
                          ${PYTHON} -P ${CHECK} ${prefix}  # -P: not the script's folder
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
endif()
file(REMOVE_RECURSE ${prefix})
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the installed Python package failed (${rc}):\n${out}\n${err}")
endif()
