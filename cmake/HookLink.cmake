# Every AI hook event starts tallo-agent, so on ELF systems its code is compiled into one section
# per function and data item, and linked by LLVM's lld (15 or later) when present, which lays the
# functions the hook runs (src/cli/hook_order.txt) side by side: a hook start then reads a few
# code pages instead of pages spread over the whole program. Without such an lld the program is
# linked as usual and only starts slower. Where lld is found it links every other program and
# test too, several times faster than the system linker.
set(TALLO_HOOK_LINK_OPTIONS "")
if(NOT APPLE AND NOT TALLO_FUZZ)
  add_compile_options(-ffunction-sections -fdata-sections)
  find_program(TALLO_LLD NAMES ld.lld-19 ld.lld-18 ld.lld-17 ld.lld-16 ld.lld-15 ld.lld)
  if(TALLO_LLD)
    execute_process(COMMAND ${TALLO_LLD} --version OUTPUT_VARIABLE _lld_version ERROR_QUIET)
    if(_lld_version MATCHES "LLD ([0-9]+)\\." AND CMAKE_MATCH_1 GREATER_EQUAL 15)
      if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
        add_link_options(-fuse-ld=lld --ld-path=${TALLO_LLD})
      else()
        # g++ runs the first `ld.lld` on its program path; a link in the build tree makes that
        # the lld found here rather than an older one on PATH.
        file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/lld)
        file(CREATE_LINK ${TALLO_LLD} ${PROJECT_BINARY_DIR}/lld/ld.lld SYMBOLIC)
        add_link_options(-B${PROJECT_BINARY_DIR}/lld/ -fuse-ld=lld)
      endif()
      set(TALLO_HOOK_LINK_OPTIONS
          -Wl,--symbol-ordering-file=${PROJECT_SOURCE_DIR}/src/cli/hook_order.txt
          -Wl,--no-warn-symbol-ordering)
      message(STATUS "Linking with ${TALLO_LLD}; tallo-agent with the hook's functions together")
    else()
      message(STATUS "tallo-agent: no lld 15 or later found; linked as usual")
    endif()
  endif()
endif()
