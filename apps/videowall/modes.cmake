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
