# One place that knows how tests, benchmarks and fuzzers are declared.
#
#   brume_add_gtest(<name> SOURCES ... [LIBS ...] [LABELS ...])
#     A GoogleTest executable registered with CTest. LABELS "concurrent" puts it in the TSan run.
#   brume_add_benchmark(<name> SOURCES ... [LIBS ...])
#     A Google Benchmark binary, run by scripts/bench.
#   brume_add_fuzzer(<name> SOURCES ... [LIBS ...])
#     A libFuzzer target (BRUME_FUZZ builds only), run briefly by .ci/run.

function(brume_add_gtest name)
  if(NOT BRUME_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  brume_warnings(${name})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} BrumeTestSupport GTest::gtest GTest::gmock GTest::gtest_main
                        Threads::Threads)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES ENVIRONMENT "BRUME_TEST_TMPDIR=${CMAKE_BINARY_DIR}/tmp")
  # Labels are set once the tests are discovered: passed through PROPERTIES, a list of several labels
  # would be split into separate arguments and only the first would stick.
  set(labels_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
  file(WRITE ${labels_file}
       "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${ARG_LABELS}\")\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels_file})
  set_property(GLOBAL APPEND PROPERTY BRUME_TEST_TARGETS ${name})
endfunction()

function(brume_add_benchmark name)
  if(NOT BRUME_BENCH)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  brume_warnings(${name})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark Threads::Threads)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endfunction()

function(brume_add_fuzzer name)
  if(NOT BRUME_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  brume_warnings(${name})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
endfunction()
