# Every fuzz target built as an ordinary executable with the replayer main(), run by CTest
# over its corpus folder, so the corpus and every crash file kept in it stay regression tests.
include(${CMAKE_CURRENT_LIST_DIR}/targets.cmake)

foreach(target ${QX_FUZZ_TARGETS})
  add_executable(replay_${target} ${QX_FUZZ_DIR}/${target}.cc ${QX_FUZZ_DIR}/fuzz_support.cc
                                  ${QX_FUZZ_DIR}/replay_main.cc)
  target_link_libraries(replay_${target} PRIVATE ${QX_FUZZ_LIBS} ${QX_FUZZ_EXTRA_LIBS_${target}})
  add_test(NAME replay_${target} COMMAND replay_${target} ${QX_FUZZ_DIR}/corpus/${target})
  set_tests_properties(replay_${target} PROPERTIES TIMEOUT 600)
endforeach()
