# Install layout and the CMake package.
#
#   <prefix>/lib/libOrkaVideoKits.so.<version> and the run-time libraries it needs, beside it; each
#     finds the others through its own run path ($ORIGIN), never through the build tree;
#   <prefix>/include/OrkaVideoKits/       the library's public headers and those of what it builds
#                                         against (ostrel/, orkabasekits/, ovkcolor/, QtAV/, QtAVWidgets/;
#                                         never a Windows SDK stand-in);
#   <prefix>/lib/cmake/OrkaVideoKits/     the package: find_package(OrkaVideoKits) gives
#                                         OrkaVideoKits::OrkaVideoKits;
#   <prefix>/lib/pkgconfig/OrkaVideoKits.pc  the same for pkg-config;
#   <prefix>/lib/qml/                     the QML modules "TxOpengl" and "QtAV".
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(OVK_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/OrkaVideoKits)
set(OVK_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/OrkaVideoKits)

# A shared library of the install: versioned, finding its neighbours through its own run path.
# The stand-ins for what the library builds against are installed as libovk-<name>, so they never
# take the place of a system library of the same name.
function(ovk_shared_library target)
  set_target_properties(${target} PROPERTIES
    VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR} INSTALL_RPATH "\$ORIGIN")
  if(NOT target STREQUAL "OrkaVideoKits")
    set_target_properties(${target} PROPERTIES OUTPUT_NAME ovk-${target})
  endif()
endfunction()

# Targets the package exports (libraries only: never a test seam).
set_property(GLOBAL PROPERTY OVK_PACKAGE_TARGETS)
function(ovk_package_target target)
  set_property(GLOBAL APPEND PROPERTY OVK_PACKAGE_TARGETS ${target})
  add_library(OrkaVideoKits::${target} ALIAS ${target})
endfunction()

# ovk_install_headers(<subdir of the include prefix or .> FILES... | DIRECTORY dir)
function(ovk_install_headers sub)
  if(NOT OVK_INSTALL)
    return()
  endif()
  cmake_parse_arguments(H "" "DIRECTORY" "FILES;EXCLUDE" ${ARGN})
  if(H_DIRECTORY)
    set(_excludes)
    foreach(e ${H_EXCLUDE})
      list(APPEND _excludes PATTERN ${e} EXCLUDE)
    endforeach()
    install(DIRECTORY ${H_DIRECTORY}/ DESTINATION ${OVK_INSTALL_INCLUDEDIR}/${sub} ${_excludes})
  else()
    install(FILES ${H_FILES} DESTINATION ${OVK_INSTALL_INCLUDEDIR}/${sub})
  endif()
endfunction()

function(ovk_install_package)
  get_property(_targets GLOBAL PROPERTY OVK_PACKAGE_TARGETS)
  install(TARGETS ${_targets} EXPORT OrkaVideoKitsTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(EXPORT OrkaVideoKitsTargets NAMESPACE OrkaVideoKits:: DESTINATION ${OVK_INSTALL_CMAKEDIR})
  configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/OrkaVideoKitsConfig.cmake.in
    ${PROJECT_BINARY_DIR}/OrkaVideoKitsConfig.cmake INSTALL_DESTINATION ${OVK_INSTALL_CMAKEDIR}
    PATH_VARS OVK_INSTALL_QMLDIR)
  # 0.x: a minor version may change the interface.
  write_basic_package_version_file(${PROJECT_BINARY_DIR}/OrkaVideoKitsConfigVersion.cmake
    COMPATIBILITY SameMinorVersion)
  install(FILES ${PROJECT_BINARY_DIR}/OrkaVideoKitsConfig.cmake ${PROJECT_BINARY_DIR}/OrkaVideoKitsConfigVersion.cmake
    DESTINATION ${OVK_INSTALL_CMAKEDIR})
  configure_file(${PROJECT_SOURCE_DIR}/cmake/OrkaVideoKits.pc.in ${PROJECT_BINARY_DIR}/OrkaVideoKits.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/OrkaVideoKits.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endfunction()

# ovk_qml_module(<target> URI <uri> SOURCES ...): a QML plugin with its qmldir (from the sources'
# directory), laid out as an import path both in the build tree (<build>/qml) and in the install
# (<prefix>/lib/qml), so `import <uri>` works from a host or qmlscene given that path.
set(OVK_QML_BUILD_DIR ${CMAKE_BINARY_DIR}/qml)
# QtAV's module alone: the wall imports it as a host imports QtAV's, and registers TxOpengl itself.
set(OVK_QTAV_QML_BUILD_DIR ${CMAKE_BINARY_DIR}/qml-qtav)
set(OVK_INSTALL_QMLDIR ${CMAKE_INSTALL_LIBDIR}/qml)
get_target_property(_ovk_qmake Qt5::qmake IMPORTED_LOCATION)
get_filename_component(_ovk_qt_bindir ${_ovk_qmake} DIRECTORY)
find_program(OVK_QMLPLUGINDUMP qmlplugindump HINTS ${_ovk_qt_bindir} NO_DEFAULT_PATH)
# BUILD_ROOT: the build tree's import path for this module instead of <build>/qml, so that a program
# can import it without finding the others (the install keeps them together).
function(ovk_qml_module target)
  cmake_parse_arguments(M "" "URI;BUILD_ROOT" "SOURCES;LIBS" ${ARGN})
  if(NOT M_BUILD_ROOT)
    set(M_BUILD_ROOT ${OVK_QML_BUILD_DIR})
  endif()
  string(REPLACE "." "/" _path ${M_URI})
  add_library(${target} MODULE ${M_SOURCES})
  target_link_libraries(${target} PRIVATE ${M_LIBS} Qt5::Qml ovk_warnings)
  # Relative run path from <prefix>/lib/qml/<uri> back to <prefix>/lib.
  string(REGEX REPLACE "[^/]+" ".." _up "qml/${_path}")
  set_target_properties(${target} PROPERTIES
    LIBRARY_OUTPUT_DIRECTORY ${M_BUILD_ROOT}/${_path} INSTALL_RPATH "\$ORIGIN/${_up}")
  set(_dir ${M_BUILD_ROOT}/${_path})
  configure_file(${CMAKE_CURRENT_SOURCE_DIR}/qmldir ${_dir}/qmldir COPYONLY)
  # The type description (plugins.qmltypes, named in the qmldir) for Qt Creator and qmllint, dumped
  # from the built plugin. Not in sanitizer builds: Qt's dump tool cannot load such a plugin.
  if(OVK_QMLPLUGINDUMP AND OVK_SANITIZE STREQUAL "")
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_CURRENT_SOURCE_DIR}/qmldir ${_dir}/qmldir
      COMMAND ${CMAKE_COMMAND} -DDUMP=${OVK_QMLPLUGINDUMP} -DURI=${M_URI} -DIMPORT_DIR=${M_BUILD_ROOT}
              -DOUT=${_dir}/plugins.qmltypes -DQMLDIR=${_dir}/qmldir -P ${PROJECT_SOURCE_DIR}/cmake/OvkQmlTypes.cmake
      VERBATIM)
  endif()
  if(OVK_INSTALL)
    install(TARGETS ${target} LIBRARY DESTINATION ${OVK_INSTALL_QMLDIR}/${_path})
    install(FILES ${_dir}/qmldir DESTINATION ${OVK_INSTALL_QMLDIR}/${_path})
    install(FILES ${_dir}/plugins.qmltypes DESTINATION ${OVK_INSTALL_QMLDIR}/${_path} OPTIONAL)
  endif()
endfunction()
