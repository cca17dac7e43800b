#pragma once
// Start-up of the hardware-surface interop: installs the library's Direct3D 11 and Direct3D 9
// surface-interop builders in the media engine and lets the engine deliver hardware frames.
// Call on the thread that becomes the GUI thread, before frames flow.

#include "ovkglobal.h"

class OVK_EXPORT init_hw_surface_for_os {
 public:
  // gles: OpenGL ES (ANGLE on Direct3D 11) is the GL in use. Sets ANGLE's environment when gles,
  // installs the builders (init_for_win) and enables the engine's hardware output.
  static void init(bool gles);
  // Records whether OpenGL ES is in use and installs new builders: the Direct3D 11 one only with
  // OpenGL ES, the Direct3D 9 one always.
  static void init_for_win(bool gles);
  // On: the Direct3D 11 EGL resource is the stream variant instead of the pbuffer variant.
  static void set_gles_render_mode(bool on);
  // Gives the default surface format a 24-bit depth buffer.
  static void preInit();
};
