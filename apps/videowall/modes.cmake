# Display modes of the video wall that this tree can build: each needs its library target's sources.
# Sets VIDEOWALL_MODES (names for --mode) and VIDEOWALL_MODE_DEFINES (compile definitions).
set(VIDEOWALL_MODES painter)
set(VIDEOWALL_MODE_DEFINES "")
set(_ovk_src ${PROJECT_SOURCE_DIR}/src/opengl)
if(EXISTS ${_ovk_src}/txvideoitemmanager.h)
  list(APPEND VIDEOWALL_MODE_DEFINES VW_HAVE_ITEM_MANAGER)
endif()
if(EXISTS ${_ovk_src}/txvideorenderwidget.h AND EXISTS ${_ovk_src}/renderermanager.h)
  list(APPEND VIDEOWALL_MODES widgets)
  list(APPEND VIDEOWALL_MODE_DEFINES VW_HAVE_WIDGETS)
endif()
if(EXISTS ${_ovk_src}/qmlopenglitem.h AND EXISTS ${_ovk_src}/txquickvideorenderdelegate.h
   AND EXISTS ${_ovk_src}/renderermanager.h)
  list(APPEND VIDEOWALL_MODES qml)
  list(APPEND VIDEOWALL_MODE_DEFINES VW_HAVE_QML)
  # QtAV's QML module is loaded from its plugin, on the build tree's import path.
  list(APPEND VIDEOWALL_MODE_DEFINES VW_QML_IMPORT_DIR="${OVK_QTAV_QML_BUILD_DIR}")
endif()
if(EXISTS ${_ovk_src}/videorenderitem.h AND EXISTS ${_ovk_src}/renderermanager.h)
  list(APPEND VIDEOWALL_MODES native)
  list(APPEND VIDEOWALL_MODE_DEFINES VW_HAVE_NATIVE)
endif()
