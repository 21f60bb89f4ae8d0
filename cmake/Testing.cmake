# zv_add_test(<name> SOURCES ... LIBS ... [PROPERTIES ...] [LONG_TESTS <regex>]): one GoogleTest
# executable, its cases registered with CTest, each with the given test properties besides the
# time limit. Each case may take ZV_TEST_TIMEOUT seconds, those whose names match LONG_TESTS
# ZV_LONG_TEST_TIMEOUT: limits set for a loaded 2-core machine, where a case takes several
# times as long as on a quiet one, so that only a case that hangs meets them.
if(ZV_BUILD_TESTS)
  enable_testing()
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
set(ZV_TEST_TIMEOUT 600)
set(ZV_LONG_TEST_TIMEOUT 1800)

# Test-only code (test executables, their fixtures, the tools under testing/) is compiled with
# the optimisation meant for debugging and line tables only: a heavy test file compiles in about
# half the time of -O2 (-O1 takes 15% more than -Og), and a failing test's backtrace still has
# files and lines. The programs and libraries under test keep the build type's flags; the
# benchmarks keep their optimisation, since they measure.
set(ZV_TEST_ONLY_COMPILE_OPTIONS $<$<CONFIG:RelWithDebInfo>:-Og> $<$<CONFIG:RelWithDebInfo>:-g1>)
set(ZV_BENCH_COMPILE_OPTIONS $<$<CONFIG:RelWithDebInfo>:-g1>)

# Test programs link with lld where it is installed, in a quarter of the time the default linker
# takes; the programs and libraries that ship keep the default linker.
find_program(ZV_LLD ld.lld)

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
  cmake_parse_arguments(ARG "" "LONG_TESTS" "SOURCES;LIBS;PROPERTIES" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  zv_test_only_target(${name})
  if(ZV_LLD)
    target_link_options(${name} PRIVATE -fuse-ld=lld)
  endif()
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} ZvTestSupport GTest::gtest GTest::gmock GTest::gtest_main)
  # Tests find the source and build folders through testing/support/Locations.h.
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${ZV_TEST_TIMEOUT}
                       ${ARG_PROPERTIES})
  # The cases are known only once the executable is built, so the long ones get their limit in
  # a script CTest reads after the discovered list, which names them in <name>_TESTS.
  if(ARG_LONG_TESTS)
    set(limits "${CMAKE_CURRENT_BINARY_DIR}/${name}_long_tests.cmake")
    file(WRITE "${limits}"
         "foreach(test IN LISTS ${name}_TESTS)\n"
         "  if(test MATCHES [==[${ARG_LONG_TESTS}]==])\n"
         "    set_tests_properties(\"\${test}\" PROPERTIES TIMEOUT ${ZV_LONG_TEST_TIMEOUT})\n"
         "  endif()\n"
         "endforeach()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${limits}")
  endif()
endfunction()

# A definition that hands a test a path of one checkout (`ZV_QELD="$<TARGET_FILE:qeld>"`, a
# fixtures folder under the source folder) would put that folder into the test's objects and
# miss the compiler cache in every other clone. Once every folder has added its targets, such
# definitions of the targets that link the test support become calls that resolve a relative
# path at run time (testing/support/Locations.h), with the same meaning in the test's code.
function(zv_relocatable_path_definition definition out)
  set(${out} "${definition}" PARENT_SCOPE)
  if(NOT definition MATCHES "^([A-Za-z_][A-Za-z_0-9]*)=\"(.*)\"$")
    return()
  endif()
  set(name ${CMAKE_MATCH_1})
  set(value "${CMAKE_MATCH_2}")
  string(FIND "${value}/" "${PROJECT_BINARY_DIR}/" in_build)
  string(FIND "${value}/" "${PROJECT_SOURCE_DIR}/" in_source)
  if(value MATCHES "^\\$<TARGET_FILE:[^>]+>$" OR in_build EQUAL 0)
    set(${out}
        "${name}=::testing_support::builtFile(\"$<PATH:RELATIVE_PATH,${value},${PROJECT_BINARY_DIR}>\")"
        PARENT_SCOPE)
  elseif(in_source EQUAL 0)
    file(RELATIVE_PATH relative ${PROJECT_SOURCE_DIR} ${value})
    set(${out} "${name}=::testing_support::sourceFile(\"${relative}\")" PARENT_SCOPE)
  endif()
endfunction()

# zv_relocate_definitions_of(<target> <property>): rewrites the target's definitions held in
# <property>; sets `relocated` in the caller when one changed.
function(zv_relocate_definitions_of target property)
  get_target_property(definitions ${target} ${property})
  set(relocated FALSE PARENT_SCOPE)
  if(NOT definitions)
    return()
  endif()
  set(rewritten)
  foreach(definition IN LISTS definitions)
    zv_relocatable_path_definition("${definition}" changed)
    list(APPEND rewritten "${changed}")
  endforeach()
  if(NOT rewritten STREQUAL definitions)
    set_property(TARGET ${target} PROPERTY ${property} "${rewritten}")
    set(relocated TRUE PARENT_SCOPE)
  endif()
endfunction()

# Test executables and the fixture libraries they link relocate their own definitions; a
# test-only interface library (the Mach-O fixture files) relocates what it hands its users.
function(zv_relocate_test_paths_below directory)
  get_property(targets DIRECTORY ${directory} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(target STREQUAL "ZvTestSupport")
      continue()
    endif()
    if(type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(libraries ${target} INTERFACE_LINK_LIBRARIES)
      if("ZvTestSupport" IN_LIST libraries)
        zv_relocate_definitions_of(${target} INTERFACE_COMPILE_DEFINITIONS)
        if(relocated)
          target_compile_options(${target} INTERFACE -include testing/support/Locations.h)
        endif()
      endif()
      continue()
    endif()
    if(NOT type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|OBJECT_LIBRARY)$")
      continue()
    endif()
    get_target_property(libraries ${target} LINK_LIBRARIES)
    if(NOT "ZvTestSupport" IN_LIST libraries)
      continue()
    endif()
    zv_relocate_definitions_of(${target} COMPILE_DEFINITIONS)
    if(relocated)
      target_compile_options(${target} PRIVATE -include testing/support/Locations.h)
    endif()
  endforeach()
  get_property(children DIRECTORY ${directory} PROPERTY SUBDIRECTORIES)
  foreach(child IN LISTS children)
    zv_relocate_test_paths_below(${child})
  endforeach()
endfunction()

if(ZV_BUILD_TESTS)
  cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL zv_relocate_test_paths_below
                 ${PROJECT_SOURCE_DIR})
endif()
