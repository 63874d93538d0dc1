# Test, fuzz and benchmark helpers shared by every folder.
# GoogleTest only with the tests: the fuzzers and benchmarks do without it.
if(BUILD_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
# The fuzzers run under CTest as well as the tests.
enable_testing()

set(KELM_NSRUN ${CMAKE_SOURCE_DIR}/tests/kit/nsrun)
set(FUZZ_SECONDS 10 CACHE STRING "How long CTest runs each fuzzer")

# What every kind of program below takes: LIBS, DEFINITIONS (compile definitions such as
# PELLARD_PATH="$<TARGET_FILE:pellard>") and DEPENDS (the programs it runs: built first).
function(kelm_program_settings name)
  cmake_parse_arguments(S "" "" "LIBS;DEFINITIONS;DEPENDS" ${ARGN})
  target_link_libraries(${name} PRIVATE ${S_LIBS})
  target_compile_definitions(${name} PRIVATE ${S_DEFINITIONS})
  if(S_DEPENDS)
    add_dependencies(${name} ${S_DEPENDS})
  endif()
endfunction()

# kelm_add_gtest(<name> SOURCES ... [LIBS ...] [DEFINITIONS ...] [DEPENDS ...] [LABELS ...]
#                [TIMEOUT s] [TSAN])
#   One GoogleTest program; every test case becomes its own CTest test and runs through
#   tests/kit/nsrun, so each case has private namespaces. In a ThreadSanitizer build
#   (SANITIZE=thread) only the programs marked TSAN are built: those where threads meet.
function(kelm_add_gtest name)
  if(NOT BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "TSAN" "TIMEOUT" "SOURCES;LIBS;DEFINITIONS;DEPENDS;LABELS" ${ARGN})
  if(SANITIZE STREQUAL "thread" AND NOT T_TSAN)
    return()
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${name} ${T_SOURCES})
  kelm_program_settings(${name} LIBS ${T_LIBS} DEFINITIONS ${T_DEFINITIONS} DEPENDS ${T_DEPENDS})
  target_link_libraries(${name} PRIVATE testkit GTest::gtest GTest::gmock GTest::gtest_main)
  set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR ${KELM_NSRUN})
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}")
endfunction()

# kelm_add_fuzzer(<name> SOURCES ... [LIBS ...] [DEFINITIONS ...] [SEEDS dir])
#   A libFuzzer target; CTest runs it for FUZZ_SECONDS (label "fuzz") on the corpus it
#   grows in the build tree, <build>/fuzz/corpus/<name>, starting from the hand-written
#   seeds in SEEDS. New inputs go only to the first directory named, the build tree's.
function(kelm_add_fuzzer name)
  if(NOT BUILD_FUZZERS)
    return()
  endif()
  cmake_parse_arguments(F "" "SEEDS" "SOURCES;LIBS;DEFINITIONS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  kelm_program_settings(${name} LIBS ${F_LIBS} DEFINITIONS ${F_DEFINITIONS})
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

# kelm_add_benchmark(<name> SOURCES ... [LIBS ...] [DEFINITIONS ...] [DEPENDS ...])
#   A Google Benchmark program with the benchmarks' shared helpers (bench/common) and
#   the test kit's processes; scripts/bench runs them in a sandbox and prints their ratios.
function(kelm_add_benchmark name)
  if(NOT BUILD_BENCHMARKS)
    return()
  endif()
  cmake_parse_arguments(B "" "" "SOURCES;LIBS;DEFINITIONS;DEPENDS" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(${name} ${B_SOURCES})
  kelm_program_settings(${name} LIBS ${B_LIBS} DEFINITIONS ${B_DEFINITIONS} DEPENDS ${B_DEPENDS})
  target_link_libraries(${name} PRIVATE benchcommon benchmark::benchmark)
  set_property(GLOBAL APPEND PROPERTY KELM_BENCHMARKS ${name})
endfunction()
