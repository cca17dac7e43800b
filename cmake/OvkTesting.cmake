find_package(GTest REQUIRED)
include(GoogleTest)

# ovk_add_gtest(<name> SOURCES ... [LIBS ...] [LABELS ...] [GUI | ANGLE | OWN_MAIN] [QML])
#   GUI: link the QApplication test main (tests run under Xvfb; see scripts/test.sh).
#   ANGLE: the QApplication main on the ANGLE-like EGL stand-in (Qt on EGL, OpenGL ES contexts).
#   OWN_MAIN: the suite brings its own main (for example to run without an application object).
#   QML: the suite loads the scenes of tests/qml (OVK_TEST_QML_DIR).
#   Labels in use: "gl" (draws through OpenGL; rerun on ES and on EGL in CI), "angle" (on the
#   ANGLE-like EGL stand-in), "threading" (real threads), "bench" (a short benchmark run).
# Discovery runs at ctest time (PRE_TEST) because a GUI test binary needs a display even to list its tests.
function(ovk_add_gtest name)
  cmake_parse_arguments(T "GUI;ANGLE;OWN_MAIN;QML" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  # Without labels, an empty LABELS would take the next word for its value.
  set(_labels)
  if(T_LABELS)
    set(_labels LABELS "${T_LABELS}")
  endif()
  add_executable(${name} ${T_SOURCES})
  if(T_ANGLE)
    target_link_libraries(${name} PRIVATE ovk_test_support_angle)
  elseif(T_OWN_MAIN)
    target_link_libraries(${name} PRIVATE ovk_test_support)
  elseif(T_GUI)
    target_link_libraries(${name} PRIVATE ovk_test_support_gui)
  else()
    target_link_libraries(${name} PRIVATE ovk_test_support_main)
  endif()
  if((T_ANGLE OR T_GUI) AND TARGET ovk_sanitizer_gl_pin)
    # Linked into the executable itself: from a static library its constructor would be dropped.
    target_link_libraries(${name} PRIVATE ovk_sanitizer_gl_pin)
  endif()
  target_link_libraries(${name} PRIVATE ${T_LIBS} ovk_warnings)
  if(T_ANGLE OR "winsim" IN_LIST T_LIBS OR "winsim_egl" IN_LIST T_LIBS)
    # A source of the executable, not of a static library: its registering constructor must stay.
    target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/validationlistener.cpp)
    target_link_libraries(${name} PRIVATE winsim)
  endif()
  if(T_QML)
    target_compile_definitions(${name} PRIVATE OVK_TEST_QML_DIR="${CMAKE_CURRENT_SOURCE_DIR}/qml")
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES ${_labels} TIMEOUT ${T_TIMEOUT})
endfunction()
