# Warning set applied to every target of ours (not to third-party code).
add_library(ovk_warnings INTERFACE)
target_compile_options(ovk_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wnon-virtual-dtor -Wcast-align
  -Woverloaded-virtual -Wformat=2 -Wimplicit-fallthrough -Wno-unused-parameter)
# GCC's locals-only shadow check; clang has no such option (its -Wshadow also flags members).
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  target_compile_options(ovk_warnings INTERFACE -Wshadow=local)
endif()
if(OVK_WERROR)
  target_compile_options(ovk_warnings INTERFACE -Werror)
endif()
