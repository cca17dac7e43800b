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
#   the QML modules "TxOpengl" and "QtAV": Qt's own QML directory when <prefix> is Qt's prefix (Qt
#   finds them there with no import path), otherwise <prefix>/lib/qml (OVK_INSTALL_QMLDIR below).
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
  # `cmake --install --prefix <Qt's prefix>` of a build configured for another prefix keeps the
  # directories decided then: the modules land where Qt does not look. Say how to get Qt's.
  if(NOT OVK_INSTALL_INTO_QT_PREFIX AND NOT IS_ABSOLUTE "${OVK_INSTALL_QMLDIR}")
    install(CODE "
      get_filename_component(_ovk_prefix \"\${CMAKE_INSTALL_PREFIX}\" REALPATH)
      if(_ovk_prefix STREQUAL \"${_ovk_qt_prefix_real}\")
        message(WARNING \"OrkaVideoKits: installing into Qt's prefix \${CMAKE_INSTALL_PREFIX} from a build \"
          \"configured for ${CMAKE_INSTALL_PREFIX}: the QML modules go to \${CMAKE_INSTALL_PREFIX}/${OVK_INSTALL_QMLDIR}, \"
          \"which Qt does not search; configure with -DCMAKE_INSTALL_PREFIX=\${CMAKE_INSTALL_PREFIX} to \"
          \"install them into Qt's QML directory\")
      endif()")
  endif()
endfunction()

# ovk_qml_module(<target> URI <uri> [VERSION <import version>] SOURCES ...): a QML plugin with its
# qmldir (from the sources' directory), laid out as an import path both in the build tree
# (<build>/qml) and in the install (OVK_INSTALL_QMLDIR), so `import <uri>` works from a host or
# qmlscene given that path.
set(OVK_QML_BUILD_DIR ${CMAKE_BINARY_DIR}/qml)
# QtAV's module alone: the wall imports it as a host imports QtAV's, and registers TxOpengl itself.
set(OVK_QTAV_QML_BUILD_DIR ${CMAKE_BINARY_DIR}/qml-qtav)
get_target_property(_ovk_qmake Qt5::qmake IMPORTED_LOCATION)
get_filename_component(_ovk_qt_bindir ${_ovk_qmake} DIRECTORY)

# The install's QML directory, relative to the prefix unless it lies outside it. Installing into
# Qt's own prefix (a system install next to the system's Qt), the modules go where that Qt looks by
# itself, its QML directory (QT_INSTALL_QML); anywhere else Qt would not look, so they go to
# <prefix>/lib/qml and a host names that directory. Decided at configure time from
# CMAKE_INSTALL_PREFIX, as GNUInstallDirs decides the library directory. A packager may set
# OVK_INSTALL_QMLDIR.
set(OVK_INSTALL_QMLDIR "" CACHE PATH
  "QML modules' install directory (empty: Qt's QML directory when installing into Qt's prefix, else <libdir>/qml)")
execute_process(COMMAND ${_ovk_qmake} -query QT_INSTALL_PREFIX OUTPUT_VARIABLE OVK_QT_INSTALL_PREFIX
  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
execute_process(COMMAND ${_ovk_qmake} -query QT_INSTALL_QML OUTPUT_VARIABLE _ovk_qt_qml
  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(NOT IS_ABSOLUTE "${OVK_QT_INSTALL_PREFIX}")
  # No answer from qmake: Qt's prefix is where its CMake packages say (<prefix>/<libdir>/cmake/Qt5Core).
  get_filename_component(OVK_QT_INSTALL_PREFIX "${Qt5Core_DIR}/../../.." ABSOLUTE)
endif()
get_filename_component(_ovk_qt_prefix_real "${OVK_QT_INSTALL_PREFIX}" REALPATH)
get_filename_component(_ovk_prefix_real "${CMAKE_INSTALL_PREFIX}" REALPATH)
set(OVK_INSTALL_INTO_QT_PREFIX OFF)
if(_ovk_prefix_real STREQUAL _ovk_qt_prefix_real AND IS_ABSOLUTE "${_ovk_qt_qml}")
  set(OVK_INSTALL_INTO_QT_PREFIX ON)
endif()
if(NOT OVK_INSTALL_QMLDIR)
  if(OVK_INSTALL_INTO_QT_PREFIX)
    file(RELATIVE_PATH OVK_INSTALL_QMLDIR "${OVK_QT_INSTALL_PREFIX}" "${_ovk_qt_qml}")
    if(OVK_INSTALL_QMLDIR MATCHES "^\\.\\./")
      set(OVK_INSTALL_QMLDIR "${_ovk_qt_qml}")
    endif()
  else()
    set(OVK_INSTALL_QMLDIR ${CMAKE_INSTALL_LIBDIR}/qml)
  endif()
endif()
# The same for the .pc file, whose paths start at its ${prefix}.
if(IS_ABSOLUTE "${OVK_INSTALL_QMLDIR}")
  set(OVK_PC_QMLDIR "${OVK_INSTALL_QMLDIR}")
else()
  set(OVK_PC_QMLDIR "\${prefix}/${OVK_INSTALL_QMLDIR}")
endif()
# From the .pc file's directory back to the prefix (lib/pkgconfig, or lib/<multiarch>/pkgconfig).
file(RELATIVE_PATH OVK_PC_PREFIX_FROM_PCFILEDIR "/ovk/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/ovk")
string(REGEX REPLACE "/$" "" OVK_PC_PREFIX_FROM_PCFILEDIR "${OVK_PC_PREFIX_FROM_PCFILEDIR}")
message(STATUS "OrkaVideoKits: QML modules install into ${OVK_INSTALL_QMLDIR}"
  " (Qt's prefix: ${OVK_QT_INSTALL_PREFIX})")
find_program(OVK_QMLPLUGINDUMP qmlplugindump HINTS ${_ovk_qt_bindir} NO_DEFAULT_PATH)
# BUILD_ROOT: the build tree's import path for this module instead of <build>/qml, so that a program
# can import it without finding the others (the install keeps them together).
function(ovk_qml_module target)
  cmake_parse_arguments(M "" "URI;VERSION;BUILD_ROOT" "SOURCES;LIBS" ${ARGN})
  if(NOT M_BUILD_ROOT)
    set(M_BUILD_ROOT ${OVK_QML_BUILD_DIR})
  endif()
  if(NOT M_VERSION)
    set(M_VERSION 1.0)
  endif()
  string(REPLACE "." "/" _path ${M_URI})
  add_library(${target} MODULE ${M_SOURCES})
  target_link_libraries(${target} PRIVATE ${M_LIBS} Qt5::Qml ovk_warnings)
  # Run path from the module's directory back to the library's: relative while both are inside
  # the prefix, so the install can be moved.
  if(IS_ABSOLUTE "${OVK_INSTALL_QMLDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
    set(_rpath "${CMAKE_INSTALL_FULL_LIBDIR}")
  else()
    file(RELATIVE_PATH _up "/ovk/${OVK_INSTALL_QMLDIR}/${_path}" "/ovk/${CMAKE_INSTALL_LIBDIR}")
    set(_rpath "\$ORIGIN/${_up}")
  endif()
  set_target_properties(${target} PROPERTIES
    LIBRARY_OUTPUT_DIRECTORY ${M_BUILD_ROOT}/${_path} INSTALL_RPATH "${_rpath}")
  set(_dir ${M_BUILD_ROOT}/${_path})
  # The type description (plugins.qmltypes) for Qt Creator and qmllint, dumped from the built
  # plugin. Not in sanitizer builds: Qt's dump tool cannot load such a plugin. The qmldir names it
  # from the start (the engine reads no type description; the tools skip a missing one), so that a
  # reconfigure, which rewrites the qmldir, never drops the line.
  file(READ ${CMAKE_CURRENT_SOURCE_DIR}/qmldir _qmldir)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/qmldir)
  if(OVK_QMLPLUGINDUMP AND OVK_SANITIZE STREQUAL "")
    string(APPEND _qmldir "typeinfo plugins.qmltypes\n")
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND ${CMAKE_COMMAND} -DDUMP=${OVK_QMLPLUGINDUMP} -DURI=${M_URI} -DVERSION=${M_VERSION} -DIMPORT_DIR=${M_BUILD_ROOT}
              -DOUT=${_dir}/plugins.qmltypes -P ${PROJECT_SOURCE_DIR}/cmake/OvkQmlTypes.cmake
      VERBATIM)
  endif()
  file(GENERATE OUTPUT ${_dir}/qmldir CONTENT "${_qmldir}")
  if(OVK_INSTALL)
    install(TARGETS ${target} LIBRARY DESTINATION ${OVK_INSTALL_QMLDIR}/${_path})
    install(FILES ${_dir}/qmldir DESTINATION ${OVK_INSTALL_QMLDIR}/${_path})
    install(FILES ${_dir}/plugins.qmltypes DESTINATION ${OVK_INSTALL_QMLDIR}/${_path} OPTIONAL)
  endif()
endfunction()
