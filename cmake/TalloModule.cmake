# tallo_module(NAME [PUBLIC dep...] [PRIVATE dep...] [TEST_DEPS dep...])
# Declares the library of one module directory: every *.cc except *_test.cc and main.cc is a
# source, every *_test.cc goes into one test binary NAME_test. A main.cc is left to the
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
    tallo_test(${name}_test SOURCES ${tests} LIBS tallo_${name} ${ARG_PRIVATE} ${ARG_TEST_DEPS})
  endif()
endfunction()

# tallo_test(NAME SOURCES file... [LIBS lib...] [NEEDS target...])
# A GoogleTest binary linked with the test-utility library. NEEDS names programs the tests run,
# built first. Every test case gets the time limit TALLO_TEST_TIMEOUT, so a hang fails it.
set(TALLO_TEST_TIMEOUT 120 CACHE STRING "Time limit of every test case, in seconds")
function(tallo_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;NEEDS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} tallo_testutil GTest::gmock GTest::gtest_main)
  if(ARG_NEEDS)
    add_dependencies(${name} ${ARG_NEEDS})
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT ${TALLO_TEST_TIMEOUT})
endfunction()
