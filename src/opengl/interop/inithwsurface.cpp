#include "inithwsurface.h"

#include <QCoreApplication>
#include <QOpenGLContext>
#include <QSurfaceFormat>

#include <ostrel/txsurfaceinterop.h>

#include "surfaceinterop.h"
#include "surfaceinteropbuilders.h"

namespace {

// Each GL context that maps a surface gets its own resource (the GL objects live in that context).
// Contexts of one share group see the same textures, so a resource can serve (and be released
// from) any of them: the widgets of one window and its composition share one group.
const void* currentQtShareGroup() {
  QOpenGLContext* c = QOpenGLContext::currentContext();
  return c ? c->shareGroup() : nullptr;
}

}  // namespace

void init_hw_surface_for_os::init(bool gles) {
  if (gles) {
    // Only effective before the GUI application object exists.
    qputenv("QT_OPENGL", "angle");
    qputenv("QT_ANGLE_PLATFORM", "d3d11");
  }
  if (QOpenGLContext::currentContext() && QCoreApplication::instance()) {
    init_for_win(isOpenGLES());
  } else {
    init_for_win(gles);
  }
  setSupportHardwareSurfaceOutput(true);
}

void init_hw_surface_for_os::init_for_win(bool gles) {
  ovk::interop::gles_interop = gles;
  TxSurfaceInterop::setGLContextKeyProvider(&currentQtShareGroup);
  // The builders live for the rest of the process: the engine keeps using them.
  if (gles || isOpenGLES()) {
    TxSurfaceInterop::set_creator(TxSurfaceInterop::D3D11, new TxSurfaceInterop::D3D11SurfaceInterOpBuilderImpl());
  }
  TxSurfaceInterop::set_creator(TxSurfaceInterop::D3D9, new TxSurfaceInterop::D3D9SurfaceInterOpBuilderImpl());
}

void init_hw_surface_for_os::set_gles_render_mode(bool on) { ovk::interop::gles_render_mode = on; }

void init_hw_surface_for_os::preInit() {
  QSurfaceFormat format = QSurfaceFormat::defaultFormat();
  format.setDepthBufferSize(24);
  QSurfaceFormat::setDefaultFormat(format);
}
