# Compile definitions of every Windows build, in one place: the CMake Windows branch applies them to
# all targets, and the SDK header check (scripts/check-windows-sdk.sh) compiles with the same list.
# NOMINMAX: the SDK's <windows.h> otherwise defines min and max as macros, which break std::min and
# std::max. WIN32_LEAN_AND_MEAN: leave out the parts of <windows.h> (sockets, RPC, shell) nothing uses.
set(OVK_WINDOWS_DEFINITIONS
  NOMINMAX
  WIN32_LEAN_AND_MEAN
)

# `cmake -P cmake/OvkWindowsDefinitions.cmake` prints the list, one definition a line.
if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  foreach(def ${OVK_WINDOWS_DEFINITIONS})
    execute_process(COMMAND ${CMAKE_COMMAND} -E echo "${def}")
  endforeach()
endif()
