# zv_add_test(<name> SOURCES ... LIBS ... [PROPERTIES ...]): one GoogleTest executable, its cases
# registered with CTest, each with the given test properties besides the time limit.
if(ZV_BUILD_TESTS)
  enable_testing()
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()

# Test-only code (test executables, their fixtures, the tools under testing/) is compiled with
# less optimisation and line tables only: a heavy test file compiles in about 0.6 of the time,
# and a failing test's backtrace still has files and lines. The programs and libraries under test keep the
# build type's flags; the benchmarks keep their optimisation, since they measure.
set(ZV_TEST_ONLY_COMPILE_OPTIONS $<$<CONFIG:RelWithDebInfo>:-O1> $<$<CONFIG:RelWithDebInfo>:-g1>)
set(ZV_BENCH_COMPILE_OPTIONS $<$<CONFIG:RelWithDebInfo>:-g1>)

# zv_test_only_target(<target>...): compiles targets that only tests use as test code.
function(zv_test_only_target)
  foreach(target ${ARGN})
    target_compile_options(${target} PRIVATE ${ZV_TEST_ONLY_COMPILE_OPTIONS})
  endforeach()
endfunction()

function(zv_add_test name)
  if(NOT ZV_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;PROPERTIES" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  zv_test_only_target(${name})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} ZvTestSupport GTest::gtest GTest::gmock GTest::gtest_main)
  # Tests find the source and build folders through testing/support/Locations.h.
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 ${ARG_PROPERTIES})
endfunction()
