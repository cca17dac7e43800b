#pragma once
// The wall's part of the library's start-up: which render type the library is started with, what
// the wall then settles on (this platform has no Direct3D 11 windows), which display modes that
// allows, and whether the wall draws with OpenGL ES contexts.
//
// Threads: the main thread, before the application object exists.

#include <QString>

#include <optional>

#include "options.h"

struct RenderStartup {
  int renderType = 4;   // what the wall runs with
  QString source;       // where the render type came from, for people
  QString note;         // why the wall settled on another render type than asked, or empty
  bool gles = false;    // OpenGL ES contexts (render type 2, or --gles)
  bool desktopForced = false;  // ".gl.nogles" forced desktop OpenGL (render type 4)
  bool pacing = true;
};

// Runs RendererManager::Initialize as the options say and fixes the display mode when none was
// given. With --render-type the library reads a render.ini of that type in a private directory
// (the start directory's render.ini is neither read nor changed; its .gl.nogles still counts),
// else it reads the start directory's. Returns nothing, with *exitCode set, when the options and
// the render type contradict each other (exit code 2) or the wall restarted itself as another
// render type (the restarted program's exit code never comes back here).
std::optional<RenderStartup> startRendering(Options& options, char** argv, int* exitCode);

const char* renderTypeName(int renderType);
