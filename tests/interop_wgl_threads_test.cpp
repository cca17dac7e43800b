// Two GL threads mapping their first desktop-GL frames together: the process-wide GL table is
// initialised once for both, and neither sees it half-filled. One test in a process of its own, so
// that its gl() call is the process's first: thread A is held inside the table's initialisation
// (the simulation holds its extension-string query) while thread B asks for the table and maps.
#include <gtest/gtest.h>

#define GL_GLEXT_PROTOTYPES 1
#include <GL/gl.h>

#include <d3d11.h>
#include <wrl/client.h>

#include <QOffscreenSurface>
#include <QOpenGLContext>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include <ostrel/d3d11interopresource.h>
#include <ostrel/txsurfaceinterop.h>
#include <winsim.h>
#include <winsim_d3d9.h>

#include "d3d11testdevice.h"
#include "glcontextkind.h"
#include "glresolver.h"
#include "inithwsurface.h"

using Microsoft::WRL::ComPtr;

namespace {

// What one GL thread saw: the table's entry when gl() returned, and whether its first frame mapped.
struct ThreadResult {
  bool tableHadEntries = false;
  bool mapped = false;
};

// Makes a context of its own current on `surface` (made on the GUI thread), asks for the table and
// maps one NV12 frame of a device of its own into a texture of its own.
void mapFirstFrame(QOffscreenSurface* surface, ThreadResult* out, const std::function<void()>& beforeTable) {
  QOpenGLContext context;
  context.setFormat(surface->format());
  if (!context.create() || !context.makeCurrent(surface)) return;
  if (beforeTable) beforeTable();
  out->tableHadEntries = gl().DXRegisterObjectNV != nullptr && gl().DXLockObjectsNV != nullptr;
  ovktest::D3D11TestDevice d = ovktest::makeD3D11Device();
  ComPtr<ID3D11Texture2D> frame = ovktest::makeNV12Array(d.device.Get(), 16, 8, 1);
  GLuint texture = 0;
  glGenTextures(1, &texture);
  glBindTexture(GL_TEXTURE_2D, texture);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 2, 2, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
  {
    std::unique_ptr<d3d11::InteropResource> r(TxSurfaceInterop::d3d11Creator()->createGLInteropResource());
    r->d3ddev = d.device;
    GLuint t = texture;
    out->mapped = r->map(frame, 0, &t, 16, 8, 0) && r->unmap(t) && !r->surface_map_failed();
  }
  glDeleteTextures(1, &texture);
  context.doneCurrent();
}

}  // namespace

TEST(WglTableThreads, TwoGLThreadsMappingTheirFirstFramesTogetherBothGetTheWholeTable) {
  if (ovktest::wantsGles()) GTEST_SKIP() << "WGL exists beside desktop OpenGL only";
  winsim::reset();
  init_hw_surface_for_os::init_for_win(true);
  QOffscreenSurface surfaces[2];
  for (QOffscreenSurface& s : surfaces) s.create();

  winsim::holdNextWGLExtensionQuery();
  ThreadResult a, b;
  std::thread first([&] { mapFirstFrame(&surfaces[0], &a, nullptr); });
  winsim::waitForHeldWGLExtensionQuery();  // A is inside the first initialisation

  std::mutex mutex;  // guards: bAsking
  std::condition_variable changed;
  bool bAsking = false;
  std::thread second([&] {
    mapFirstFrame(&surfaces[1], &b, [&] {
      std::lock_guard<std::mutex> lock(mutex);
      bAsking = true;
      changed.notify_all();
    });
  });
  {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return bAsking; });
  }
  winsim::releaseWGLExtensionQuery();
  first.join();
  second.join();

  EXPECT_TRUE(a.tableHadEntries);
  EXPECT_TRUE(b.tableHadEntries) << "the second thread got the table before its initialisation ended";
  EXPECT_TRUE(a.mapped);
  EXPECT_TRUE(b.mapped);
  EXPECT_EQ(0, winsim::wglOpenDevices());
  EXPECT_EQ(0, winsim::wglRegisteredObjects());
}
