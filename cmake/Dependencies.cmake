find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
# JSON values convert to C++ types only through an explicit get<T>(): clang probes the implicit
# conversion operator for every brace-initialised JSON value, which was the largest single cost
# in its compile-time profile of the tests.
add_compile_definitions(JSON_USE_IMPLICIT_CONVERSIONS=0)

# fmt's compiled part is built once into the base library (src/base/fmt.cc) rather than linked
# as a shared library, so the program loads one shared library fewer at start, and rather than
# used header-only, which would compile it again in every file.
find_path(FMT_INCLUDE_DIR fmt/format.h REQUIRED)
add_library(tallo_fmt INTERFACE)
target_include_directories(tallo_fmt SYSTEM INTERFACE ${FMT_INCLUDE_DIR})

# libsodium is linked statically for the same reason: the hook command starts on every AI event.
find_path(SODIUM_INCLUDE_DIR sodium.h REQUIRED)
find_library(SODIUM_STATIC_LIBRARY NAMES libsodium.a REQUIRED)
add_library(tallo_sodium INTERFACE)
target_include_directories(tallo_sodium SYSTEM INTERFACE ${SODIUM_INCLUDE_DIR})
target_link_libraries(tallo_sodium INTERFACE ${SODIUM_STATIC_LIBRARY})

# Standalone Asio, compiled once (cmake/asio_impl.cc) for every module that uses it.
find_path(ASIO_INCLUDE_DIR asio.hpp REQUIRED)
add_library(tallo_asio STATIC ${CMAKE_CURRENT_LIST_DIR}/asio_impl.cc)
target_include_directories(tallo_asio SYSTEM PUBLIC ${ASIO_INCLUDE_DIR})
target_compile_definitions(tallo_asio PUBLIC ASIO_STANDALONE ASIO_SEPARATE_COMPILATION ASIO_NO_DEPRECATED)
target_link_libraries(tallo_asio PUBLIC Threads::Threads)
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  # Asio before 1.24 does not recognise clang's C++20 coroutines, and its headers rely on
  # <exception> arriving through other standard headers, which newer libc++ no longer does.
  target_compile_definitions(tallo_asio PUBLIC ASIO_HAS_CO_AWAIT=1 ASIO_HAS_STD_COROUTINE=1)
  target_compile_options(tallo_asio PUBLIC "SHELL:-include exception")
endif()

# libcurl and libqrencode are opened at run time (dlopen) by the code that needs them;
# only their headers are needed at build time.
find_path(CURL_INCLUDE_DIR curl/curl.h REQUIRED)
find_path(QRENCODE_INCLUDE_DIR qrencode.h REQUIRED)

if(TALLO_BUILD_TESTS AND CMAKE_CXX_FLAGS MATCHES "-stdlib=libc\\+\\+")
  # Debian's GoogleTest libraries are built against libstdc++; a libc++ build compiles GoogleTest
  # from Debian's googletest source package instead, without warnings (not our code).
  find_path(GTEST_SOURCE_DIR googletest/CMakeLists.txt PATHS /usr/src/googletest REQUIRED NO_DEFAULT_PATH)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(${GTEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  foreach(lib gtest gtest_main gmock gmock_main)  # its CMake also defines GTest::<lib>
    target_compile_options(${lib} PRIVATE -w)
  endforeach()
elseif(TALLO_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
find_package(benchmark QUIET)
