# TALLO_FUZZ: every library is compiled with libFuzzer's coverage instrumentation,
# AddressSanitizer and UndefinedBehaviorSanitizer; the targets under fuzz/ link libFuzzer's main.
if(TALLO_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "TALLO_FUZZ needs clang (libFuzzer), e.g. -DCMAKE_CXX_COMPILER=clang++-19")
  endif()
  if(TALLO_SANITIZE OR TALLO_TSAN)
    message(FATAL_ERROR "TALLO_FUZZ brings its own sanitizers; leave TALLO_SANITIZE and TALLO_TSAN off")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
