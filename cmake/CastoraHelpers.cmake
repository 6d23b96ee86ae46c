# Small helpers shared by the project's CMake files.

# castora_test(NAME SOURCES a.cpp b.cpp LIBS lib1 lib2 [LABELS x y] [TIMEOUT seconds] [SERIAL])
# One GoogleTest executable per unit; each test case becomes a CTest test. SERIAL runs its tests
# with no other test beside them (real-time checks that a busy machine would starve).
function(castora_test name)
  cmake_parse_arguments(T "SERIAL" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set(serial FALSE)
  if(T_SERIAL)
    set(serial TRUE)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} castora_test_support GTest::gtest_main GTest::gmock)
  target_compile_options(${name} PRIVATE ${CASTORA_TEST_FILE_OPTIONS})
  target_precompile_headers(${name} REUSE_FROM castora_test_pch)
  # Tests start nginx, which Debian installs in /usr/sbin: not on a normal user's PATH.
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${T_TIMEOUT} RUN_SERIAL ${serial}
      ENVIRONMENT_MODIFICATION "PATH=path_list_append:/usr/sbin")
  # Labels are set once the discovered tests are known: passed through the discovery, a list of
  # them would arrive as separate words.
  if(T_LABELS)
    set(labels_script "${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake")
    file(WRITE "${labels_script}"
      "if(${name}_TESTS)
  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${T_LABELS}\")
endif()
")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${labels_script}")
  endif()
  # The ThreadSanitizer run builds only the threaded tests (target threads_tests).
  if("threads" IN_LIST T_LABELS)
    set_property(GLOBAL APPEND PROPERTY CASTORA_THREADS_TESTS ${name})
  endif()
endfunction()
