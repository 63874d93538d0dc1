# Test helpers shared by every folder.
#
# kelm_add_gtest(<name> SOURCES ... [LIBS ...] [LABELS ...])
#   One GoogleTest program; every test case becomes its own CTest test and runs through
#   tests/kit/nsrun, so each case has private namespaces (see tests/kit/nsrun).
find_package(GTest REQUIRED)
if(BUILD_TESTS)
  enable_testing()
  include(GoogleTest)
endif()

set(KELM_NSRUN ${CMAKE_SOURCE_DIR}/tests/kit/nsrun)

function(kelm_add_gtest name)
  if(NOT BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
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
