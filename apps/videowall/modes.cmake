# Display modes of the video wall that this tree can build: each needs its library target's sources.
# Sets VIDEOWALL_MODES (names for --mode) and VIDEOWALL_MODE_DEFINES (compile definitions).
set(VIDEOWALL_MODES painter)
set(VIDEOWALL_MODE_DEFINES "")
set(_ovk_src ${PROJECT_SOURCE_DIR}/src/opengl)
if(EXISTS ${_ovk_src}/txvideorenderwidget.h AND EXISTS ${_ovk_src}/txvideoitemmanager.h
   AND EXISTS ${_ovk_src}/renderermanager.h)
  list(APPEND VIDEOWALL_MODES widgets)
  list(APPEND VIDEOWALL_MODE_DEFINES VW_HAVE_WIDGETS)
endif()
if(EXISTS ${_ovk_src}/qmlopenglitem.h AND EXISTS ${_ovk_src}/txquickvideorenderdelegate.h
   AND EXISTS ${_ovk_src}/txvideoitemmanager.h AND EXISTS ${_ovk_src}/renderermanager.h)
  list(APPEND VIDEOWALL_MODES qml)
  list(APPEND VIDEOWALL_MODE_DEFINES VW_HAVE_QML)
endif()
if(EXISTS ${_ovk_src}/videorenderitem.h AND EXISTS ${_ovk_src}/renderermanager.h)
  list(APPEND VIDEOWALL_MODES native)
  list(APPEND VIDEOWALL_MODE_DEFINES VW_HAVE_NATIVE)
endif()
# The renderer manager's start-up registers the native item with QML once it exists.
if(EXISTS ${_ovk_src}/renderermanager.h)
  file(READ ${_ovk_src}/renderermanager.h _ovk_rm)
  string(FIND "${_ovk_rm}" " Initialize(" _ovk_init)
  if(NOT _ovk_init EQUAL -1)
    list(APPEND VIDEOWALL_MODE_DEFINES VW_HAVE_INITIALIZE)
  endif()
endif()
