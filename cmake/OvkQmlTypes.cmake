# cmake -DDUMP=<qmlplugindump> -DURI=<uri> -DVERSION=<import version> -DIMPORT_DIR=<dir> -DOUT=<file> -P OvkQmlTypes.cmake
# Writes the module's type description (for Qt Creator and qmllint; the qmldir names it).
# The dump loads the plugin on Qt's "minimal" platform: no display needed. A dump that fails leaves
# a warning and no file; the module works without one.
set(ENV{QT_QPA_PLATFORM} minimal)
execute_process(COMMAND ${DUMP} -nonrelocatable ${URI} ${VERSION} ${IMPORT_DIR}
  OUTPUT_VARIABLE types ERROR_VARIABLE errors RESULT_VARIABLE rc TIMEOUT 120)
if(NOT rc EQUAL 0 OR NOT types MATCHES "Module {")
  message(WARNING "qmlplugindump ${URI}: no type description (${rc}): ${errors}")
  file(REMOVE ${OUT})
  return()
endif()
file(WRITE ${OUT} "${types}")
