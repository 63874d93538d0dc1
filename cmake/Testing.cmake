# Test, fuzz and benchmark helpers shared by every folder.
find_package(GTest REQUIRED)
if(BUILD_TESTS)
  enable_testing()
  include(GoogleTest)
endif()

set(KELM_NSRUN ${CMAKE_SOURCE_DIR}/tests/kit/nsrun)
set(FUZZ_SECONDS 10 CACHE STRING "How long CTest runs each fuzzer")

# kelm_add_gtest(<name> SOURCES ... [LIBS ...] [LABELS ...] [TIMEOUT s] [TSAN])
#   One GoogleTest program; every test case becomes its own CTest test and runs through
#   tests/kit/nsrun, so each case has private namespaces. In a ThreadSanitizer build
#   (SANITIZE=thread) only the programs marked TSAN are built: those where threads meet.
function(kelm_add_gtest name)
  if(NOT BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "TSAN" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(SANITIZE STREQUAL "thread" AND NOT T_TSAN)
    return()
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} testkit GTest::gtest GTest::gmock GTest::gtest_main)
  set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR ${KELM_NSRUN})
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}")
endfunction()

# kelm_add_fuzzer(<name> SOURCES ... [LIBS ...] [SEEDS dir])
#   A libFuzzer target; CTest runs it for FUZZ_SECONDS on its seed corpus (label "fuzz").
function(kelm_add_fuzzer name)
  if(NOT BUILD_FUZZERS)
    return()
  endif()
  cmake_parse_arguments(F "" "SEEDS" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_property(GLOBAL APPEND PROPERTY KELM_FUZZERS ${name})
  set(corpus ${CMAKE_CURRENT_BINARY_DIR}/corpus/${name})
  file(MAKE_DIRECTORY ${corpus})
  add_test(NAME fuzz.${name}
    COMMAND ${name} -max_total_time=${FUZZ_SECONDS} -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
            ${corpus} ${F_SEEDS})
  set_tests_properties(fuzz.${name} PROPERTIES LABELS fuzz TIMEOUT 900)
endfunction()

# kelm_add_benchmark(<name> SOURCES ... [LIBS ...])
#   A Google Benchmark program; scripts/bench runs them in a sandbox and prints their ratios.
function(kelm_add_benchmark name)
  if(NOT BUILD_BENCHMARKS)
    return()
  endif()
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} testkit benchmark::benchmark)
  set_property(GLOBAL APPEND PROPERTY KELM_BENCHMARKS ${name})
endfunction()
