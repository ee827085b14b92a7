# Warning flags applied to every target of the project (not to dependencies).
add_library(lumora_warnings INTERFACE)
target_compile_options(lumora_warnings INTERFACE
  -Wall -Wextra -Wpedantic $<$<CXX_COMPILER_ID:GNU>:-Wshadow=local> -Wnon-virtual-dtor -Wcast-align
  -Woverloaded-virtual -Wformat=2 -Wimplicit-fallthrough
  -Wno-missing-field-initializers
  $<$<BOOL:${LUMORA_WERROR}>:-Werror>)
option(LUMORA_WERROR "Treat warnings as errors" OFF)
