# quillmere_add_tests(<name> SOURCES <files...> LIBS <targets...> [LABELS <labels...>])
# One GoogleTest executable per library's tests/ folder, registered with CTest.
# LABELS "threads" marks tests that the ThreadSanitizer build runs.
function(quillmere_add_tests name)
  if(NOT QUILLMERE_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  target_compile_definitions(${name} PRIVATE
    QUILLMERE_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    QUILLMERE_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/data")
  set(test_properties ENVIRONMENT "ASAN_OPTIONS=detect_leaks=0;UBSAN_OPTIONS=print_stacktrace=1")
  if(ARG_LABELS)
    list(APPEND test_properties LABELS "${ARG_LABELS}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${test_properties})
endfunction()

# quillmere_add_bench(<name> SOURCES <files...> LIBS <targets...>)
function(quillmere_add_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark benchmark::benchmark_main)
endfunction()
