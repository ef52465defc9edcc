cmake_minimum_required(VERSION 3.25)
# pip install from the source tree into a virtual environment that sees no numpy (made
# without the system's packages) must stop at once, saying which interpreter lacks numpy and
# how to use the system's, instead of searching a package index for it:
#   cmake -DSOURCE=... -DPYTHON=/usr/bin/python3 -P pip_lacking_numpy_check.cmake
string(RANDOM LENGTH 12 tag)
set(tmp "$ENV{TMPDIR}")
if(tmp STREQUAL "")
  set(tmp /tmp)
endif()
set(venv ${tmp}/qorlex3_pip_lacking_${tag})
set(env ${CMAKE_COMMAND} -E env --unset=PYTHONPATH --unset=PIP_INDEX_URL)

execute_process(COMMAND ${env} ${PYTHON} -m venv ${venv} RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cannot make the virtual environment: ${err}")
endif()
execute_process(COMMAND ${env} ${venv}/bin/python -m pip install --no-build-isolation --no-index
                        --no-deps ${SOURCE}
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
file(REMOVE_RECURSE ${venv})
set(all "${out}\n${err}")
if(rc EQUAL 0)
  message(FATAL_ERROR "pip installed the package into an environment without numpy:\n${all}")
endif()
foreach(expected "the interpreter ${venv}/bin/python" "lacks:" "- numpy"
                 "${PYTHON} -m venv --system-site-packages ENV")
  string(FIND "${all}" "${expected}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "pip's output does not say \"${expected}\":\n${all}")
  endif()
endforeach()
string(FIND "${all}" "Building wheel" at)
if(NOT at EQUAL -1)
  message(FATAL_ERROR "the build went on past the check:\n${all}")
endif()
