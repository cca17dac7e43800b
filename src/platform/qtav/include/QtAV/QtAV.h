#pragma once
// Everything of the rendering side this layer provides, in one include (the player library's
// umbrella header, limited to the headers it has here).

#include "QtAV/QtAV_Global.h"
#include "QtAV/OpenGLVideo.h"
#include "QtAV/VideoFormat.h"
#include "QtAV/VideoFrame.h"
#include "QtAV/VideoRenderer.h"
#include "QtAV/VideoShader.h"
