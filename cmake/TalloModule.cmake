# tallo_module(NAME DEPS dep...)
# Declares the library of one module directory: every *.cc except *_test.cc and main.cc is a
# source, every *_test.cc goes into one test binary NAME_test. A main.cc is left to the
# directory's own executable.
function(tallo_module name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)
  if(tests)
    list(REMOVE_ITEM sources ${tests})
  endif()
  list(REMOVE_ITEM sources ${CMAKE_CURRENT_SOURCE_DIR}/main.cc)
  if(sources)
    add_library(tallo_${name} STATIC ${sources})
    target_include_directories(tallo_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(tallo_${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(tallo_${name} INTERFACE)
    target_include_directories(tallo_${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(tallo_${name} INTERFACE ${ARG_DEPS})
  endif()
  if(TALLO_BUILD_TESTS AND tests)
    add_executable(${name}_test ${tests})
    target_link_libraries(${name}_test PRIVATE tallo_${name} ${ARG_TEST_DEPS} tallo_testutil GTest::gmock GTest::gtest_main)
    target_compile_definitions(${name}_test PRIVATE
      TALLO_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
      TALLO_SHARED_DIR="${PROJECT_SOURCE_DIR}/../shared"
      TALLO_BINARY_DIR="${PROJECT_BINARY_DIR}")
    gtest_discover_tests(${name}_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60)
  endif()
endfunction()
