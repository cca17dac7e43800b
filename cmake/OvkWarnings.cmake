# Warning set applied to every target of ours (not to third-party code).
add_library(ovk_warnings INTERFACE)
target_compile_options(ovk_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow=local -Wnon-virtual-dtor -Wcast-align
  -Woverloaded-virtual -Wformat=2 -Wimplicit-fallthrough -Wno-unused-parameter)
if(OVK_WERROR)
  target_compile_options(ovk_warnings INTERFACE -Werror)
endif()
