# zv_add_test(<name> SOURCES ... LIBS ...): one GoogleTest executable, its cases registered with CTest.
if(ZV_BUILD_TESTS)
  enable_testing()
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()

function(zv_add_test name)
  if(NOT ZV_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} ZvTestSupport GTest::gtest GTest::gmock GTest::gtest_main)
  # Tests find the source and build folders through testing/support/Locations.h.
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()
