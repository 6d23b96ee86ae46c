# Small helpers shared by the project's CMake files.

# castora_test(NAME SOURCES a.cpp b.cpp LIBS lib1 lib2 [LABELS x y] [TIMEOUT seconds])
# One GoogleTest executable per unit; each test case becomes a CTest test.
function(castora_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} castora_test_support GTest::gtest_main GTest::gmock)
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT})
endfunction()
