# quillmere_add_tests(<name> SOURCES <files...> LIBS <targets...> [LABELS <labels...>])
# One GoogleTest executable per library's tests/ folder, registered with CTest.
# LABELS "threads" marks tests that the ThreadSanitizer build runs.
function(quillmere_add_tests name)
  if(NOT QUILLMERE_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES} ${PROJECT_SOURCE_DIR}/cmake/sanitizer_options.cpp)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  target_compile_definitions(${name} PRIVATE
    QUILLMERE_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    QUILLMERE_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/data")
  # Tests that start threads carry "Threads" in their suite or test name; they get the CTest label
  # "threads", which the ThreadSanitizer build runs. Sanitizer options: cmake/sanitizer_options.cpp.
  # LABELS puts every test of the executable under the given labels (the service's tests all
  # start threads).
  if(ARG_LABELS)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${ARG_LABELS}")
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_FILTER "-*Threads*")
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_FILTER "*Threads*" PROPERTIES LABELS threads)
  endif()
endfunction()

# quillmere_add_fuzzer(<name> SOURCES <files...> LIBS <targets...>)
# A libFuzzer target, built only in the "fuzz" preset (QUILLMERE_FUZZ). Its seed corpus is
# corpus/<name>/ beside its first source (fuzz/corpus/<name>/ for fuzz/<name>_fuzz.cpp);
# scripts/fuzz.sh finds every target through the
# <name>.corpus file written next to the executable.
function(quillmere_add_fuzzer name)
  if(NOT QUILLMERE_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzzers)
  # The corpus sits beside the target's first source, wherever the call is made from.
  list(GET ARG_SOURCES 0 first)
  get_filename_component(first "${first}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  get_filename_component(folder "${first}" DIRECTORY)
  file(WRITE ${CMAKE_BINARY_DIR}/fuzzers/${name}.corpus "${folder}/corpus/${name}\n")
endfunction()

# quillmere_add_bench(<name> SOURCES <files...> LIBS <targets...>)
function(quillmere_add_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark benchmark::benchmark_main)
endfunction()
