#pragma once
// The demo's command line: every flag, its checks, and the values the rest of the program uses.

#include <QSize>
#include <QString>
#include <QStringList>

#include <optional>

#include "hwparticipants.h"
#include <vector>

// How the wall is shown. Painter needs nothing but Qt; the others are the library's render targets.
enum class DisplayMode { Painter, Widgets, QmlQtav, QmlNative };

// A scripted control step for headless runs ("--at 2.5:remove:1003").
struct ScheduledAction {
  double atSeconds = 0;
  QString action;  // pause, resume, remove, add, speaker, fill, fps
  QString argument;
};

struct Options {
  DisplayMode mode = DisplayMode::Painter;
  bool modeGiven = false;  // else the render type decides (startRendering)
  int renderType = 0;      // --render-type 2, 3 or 4; 0: render.ini of the start directory decides
  int participants = 9;
  int engineThreads = 3;
  QStringList inputs;
  QSize windowSize{1280, 720};
  int frames = 0;         // 0: not set
  double seconds = 0;     // 0: not set
  double timeoutSeconds = 30;
  QString screenshot;
  QString stats;
  int fillMode = 1;       // Stretch 0, PreserveAspectFit 1, PreserveAspectCrop 2
  int fpsCap = 30;
  bool overlay = true;
  long long speakerUid = 0;  // 0: no enlarged tile
  std::vector<long long> pausedUids;  // on the wall from the start, sending nothing yet
  int dispatchIntervalMs = 33;
  bool gles = false;  // OpenGL ES contexts instead of desktop OpenGL
  HwDecoding hw = HwDecoding::None;  // synthetic participants decoded on simulated GPUs
  bool glesRenderMode = false;       // Direct3D 11 over EGL through a stream instead of a pbuffer
  std::vector<ScheduledAction> actions;
};

const char* displayModeName(DisplayMode mode);
// The mode of render type 4: the library's widget target when it is built, else the painter.
DisplayMode defaultDisplayMode();

// Parses argv. On --help prints the help text and returns an empty optional with *exitCode 0; on a
// bad command line prints one clear line to stderr and returns an empty optional with *exitCode 2.
std::optional<Options> parseOptions(const QStringList& arguments, int* exitCode);
