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
  # gtest_discover_tests hands its PROPERTIES to the discovery script as one flat list, so a list
  # value cannot pass (an empty LABELS vanished and made TIMEOUT a label with no timeout; a second
  # label became a property name). The timeout goes that way; the labels are set on the discovered
  # tests by a file ctest reads after the discovery's own (which defines <target>_TESTS).
  # The suites check the library's Qt-logged debug and info lines, which are off by default.
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${T_TIMEOUT} ENVIRONMENT "QT_LOGGING_RULES=ovk.*=true")
  if(T_LABELS)
    set(_labels_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
    file(WRITE ${_labels_file}
      "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${T_LABELS}\")\nendif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${_labels_file})
  endif()
endfunction()
