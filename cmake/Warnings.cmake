option(TALLO_WERROR "Treat compiler warnings as errors" OFF)

add_compile_options(-Wall -Wextra -Wshadow -Wpedantic)
if(TALLO_WERROR)
  add_compile_options(-Werror)
endif()

# Implicit conversions that can change a value are warned about everywhere except in the Qt app
# and its tests, which follow Qt's int-sized interfaces. A module where that would need casts on
# every line opts out with tallo_no_conversion_warnings().
set(_tallo_app_dirs "${PROJECT_SOURCE_DIR}/src/app;${PROJECT_SOURCE_DIR}/tests/app")
string(REPLACE ";" "$<SEMICOLON>" _tallo_app_dirs "${_tallo_app_dirs}")
set(_tallo_not_app "$<NOT:$<IN_LIST:$<TARGET_PROPERTY:SOURCE_DIR>,${_tallo_app_dirs}>>")
add_compile_options("$<${_tallo_not_app}:-Wconversion>" "$<${_tallo_not_app}:-Wsign-conversion>")

function(tallo_no_conversion_warnings target)
  target_compile_options(${target} PRIVATE -Wno-conversion -Wno-sign-conversion)
endfunction()
