# Precompiled headers for development builds: the standard library, JSON and fmt headers are
# parsed once per build into one shared precompiled header instead of once in every library and
# program. Asio stays out: its headers define objects that would then be in every program. So
# does GoogleTest: only the two test binaries use it, too few to repay building it.
# Release and fuzz builds are left alone, so what ships is compiled exactly as before. Because a
# precompiled header is included into every source, a missing #include goes unnoticed where it is
# on: CI builds one configuration with TALLO_PCH=OFF to keep the includes honest.
if(CMAKE_BUILD_TYPE STREQUAL "Debug" AND NOT TALLO_FUZZ)
  set(_tallo_pch_default ON)
else()
  set(_tallo_pch_default OFF)
endif()
option(TALLO_PCH "Share precompiled headers across the project's targets" ${_tallo_pch_default})

set(_tallo_pch_common
  <algorithm> <array> <chrono> <cstddef> <cstdint> <cstring> <expected> <filesystem> <functional>
  <map> <memory> <optional> <span> <string> <string_view> <system_error> <utility> <vector>
  <nlohmann/json.hpp> <fmt/format.h>)

# tallo_pch_targets(): creates the precompiled header; call before the targets using it.
function(tallo_pch_targets)
  if(NOT TALLO_PCH)
    return()
  endif()
  add_library(tallo_pch STATIC ${PROJECT_SOURCE_DIR}/cmake/pch/empty.cc)
  target_link_libraries(tallo_pch PRIVATE tallo_fmt nlohmann_json::nlohmann_json)
  target_precompile_headers(tallo_pch PRIVATE ${_tallo_pch_common})
endfunction()

# tallo_use_pch(): gives every compiled target of the project the shared precompiled header. The
# desktop app and its tests keep their own (Qt) headers, and GoogleTest built from source is not
# ours.
function(tallo_use_pch)
  if(TALLO_PCH)
    _tallo_use_pch_in(${PROJECT_SOURCE_DIR})
  endif()
endfunction()

function(_tallo_use_pch_in dir)
  if(dir MATCHES "/app$" OR NOT dir MATCHES "^${PROJECT_SOURCE_DIR}")
    return()
  endif()
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|EXECUTABLE)$" OR target MATCHES "^tallo_(pch|asio)$")
      continue()
    endif()
    # The header is C++: a program written in C has nothing to reuse.
    get_target_property(sources ${target} SOURCES)
    list(FILTER sources INCLUDE REGEX "\\.(cc|cpp|cxx)$")
    if(NOT sources)
      continue()
    endif()
    target_precompile_headers(${target} REUSE_FROM tallo_pch)
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    _tallo_use_pch_in(${sub})
  endforeach()
endfunction()
