# GoogleTest is built from the sources Debian's libgtest-dev ships, once per target
# platform, so the Windows test executables get a GoogleTest of their own compiler.
set(QX_GTEST_SOURCE_DIR "/usr/src/googletest" CACHE PATH "GoogleTest sources")
if(NOT EXISTS "${QX_GTEST_SOURCE_DIR}/CMakeLists.txt")
  message(FATAL_ERROR "GoogleTest sources not found at ${QX_GTEST_SOURCE_DIR} (Debian package libgtest-dev)")
endif()
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
# GoogleTest's own sources are not ours to keep warning-free.
set(QX_SAVED_COMPILE_OPTIONS "${CMAKE_CXX_FLAGS}")
add_subdirectory("${QX_GTEST_SOURCE_DIR}" "${CMAKE_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL)
include(GoogleTest)

# qx_add_test(NAME sources... [LIBS libs...])
# One test executable; CTest runs it (under Wine for the Windows build, through
# CMAKE_CROSSCOMPILING_EMULATOR) as one test, which keeps Wine start-ups few.
function(qx_add_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} qx_test_support GTest::gtest_main)
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES TIMEOUT 600)
endfunction()
