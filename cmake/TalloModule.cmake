# tallo_module(NAME [PUBLIC dep...] [PRIVATE dep...] [TEST_DEPS dep...])
# Declares the library of one module directory: every *.cc except *_test.cc and main.cc is a
# source, every *_test.cc goes into the unit-test binary (see tallo_test). A main.cc is left to the
# directory's own executable. PUBLIC names what the module's public header includes, PRIVATE
# what only its sources (and its own tests) use, so a dependency's include path reaches no
# further than the modules that include it.
function(tallo_module name)
  cmake_parse_arguments(ARG "" "" "PUBLIC;PRIVATE;TEST_DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)
  if(tests)
    list(REMOVE_ITEM sources ${tests})
  endif()
  list(REMOVE_ITEM sources ${CMAKE_CURRENT_SOURCE_DIR}/main.cc)
  if(sources)
    add_library(tallo_${name} STATIC ${sources})
    target_include_directories(tallo_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(tallo_${name} PUBLIC ${ARG_PUBLIC} PRIVATE ${ARG_PRIVATE})
  else()
    add_library(tallo_${name} INTERFACE)
    target_include_directories(tallo_${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(tallo_${name} INTERFACE ${ARG_PUBLIC} ${ARG_PRIVATE})
  endif()
  if(TALLO_BUILD_TESTS AND tests)
    tallo_test(unit SOURCES ${tests} LIBS tallo_${name} ${ARG_PRIVATE} ${ARG_TEST_DEPS})
  endif()
endfunction()

# tallo_test(GROUP SOURCES file... [LIBS lib...] [NEEDS target...])
# Adds test sources to the GoogleTest binary GROUP_tests, linked with the test-utility library.
# NEEDS names programs the tests run, built first. The binaries are made by tallo_test_binaries()
# once every directory has added its tests: the tests of many modules compiled together share
# one copy of the GoogleTest, JSON and standard-library code they instantiate, which makes a
# unity build of them about four times cheaper than one binary per module. Every test case still
# runs in a process of its own, with the time limit TALLO_TEST_TIMEOUT, so a hang fails it.
set(TALLO_TEST_TIMEOUT 120 CACHE STRING "Time limit of every test case, in seconds")
function(tallo_test group)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;NEEDS" ${ARGN})
  list(TRANSFORM ARG_SOURCES PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/ REGEX "^[^/]")
  set_property(GLOBAL APPEND PROPERTY TALLO_TEST_GROUPS ${group})
  set_property(GLOBAL APPEND PROPERTY TALLO_TEST_${group}_SOURCES ${ARG_SOURCES})
  set_property(GLOBAL APPEND PROPERTY TALLO_TEST_${group}_LIBS ${ARG_LIBS})
  set_property(GLOBAL APPEND PROPERTY TALLO_TEST_${group}_NEEDS ${ARG_NEEDS})
endfunction()

function(tallo_test_binaries)
  get_property(groups GLOBAL PROPERTY TALLO_TEST_GROUPS)
  list(REMOVE_DUPLICATES groups)
  foreach(group IN LISTS groups)
    get_property(sources GLOBAL PROPERTY TALLO_TEST_${group}_SOURCES)
    get_property(libs GLOBAL PROPERTY TALLO_TEST_${group}_LIBS)
    get_property(needs GLOBAL PROPERTY TALLO_TEST_${group}_NEEDS)
    list(REMOVE_DUPLICATES libs)
    add_executable(${group}_tests ${sources})
    target_link_libraries(${group}_tests PRIVATE ${libs} tallo_testutil GTest::gmock GTest::gtest_main)
    if(needs)
      list(REMOVE_DUPLICATES needs)
      add_dependencies(${group}_tests ${needs})
    endif()
    gtest_discover_tests(${group}_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                         PROPERTIES TIMEOUT ${TALLO_TEST_TIMEOUT})
  endforeach()
endfunction()
