cmake_minimum_required(VERSION 3.25)
# Installs the package with pip from the source tree into a fresh virtual environment (as a
# user does, offline) and checks it from outside the tree:
#   cmake -DSOURCE=... -DBUILD=... -DPYTHON=/usr/bin/python3 -DCHECK=python/install_check.py
#         -P pip_install_check.cmake
# BUILD is the CMake folder the build backend uses (kept, so a second run only relinks).
string(RANDOM LENGTH 12 tag)
set(tmp "$ENV{TMPDIR}")
if(tmp STREQUAL "")
  set(tmp /tmp)
endif()
set(venv ${tmp}/qorlex3_pip_install_${tag})
set(env ${CMAKE_COMMAND} -E env --unset=PYTHONPATH --unset=PIP_INDEX_URL)

execute_process(COMMAND ${env} ${PYTHON} -m venv --system-site-packages ${venv}
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(rc EQUAL 0)
  execute_process(COMMAND ${env} ${venv}/bin/python -m pip install --no-build-isolation
                          --no-index --no-deps --config-settings build-dir=${BUILD} ${SOURCE}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
endif()
if(rc EQUAL 0)
  # From a folder outside the tree, without the script's folder on the path (-P).
  execute_process(COMMAND ${env} ${venv}/bin/python -P ${CHECK} ${venv}
                  WORKING_DIRECTORY ${tmp}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
endif()
file(REMOVE_RECURSE ${venv})
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "pip install of the package failed (${rc}):\n${out}\n${err}")
endif()
message("${out}")
