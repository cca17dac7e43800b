// Cost of showing one decoder frame through the Direct3D 11 -> EGL pbuffer resource on the
// ANGLE-like EGL stand-in, next to the upload of a software frame of 1280x720.
//   - BM_PbufferMap/<width>/<height>: one map + unmap as the renderer calls it per draw (conversion
//     of the decoder slice, the wait on its event query, the bind), finished with glFinish.
//     Counter simulation_ms: the part the simulation spends standing in for the GPU (the video
//     processor's conversion and the stand-in's upload at eglBindTexImage), timed by repeating
//     exactly those calls on objects of their own after each pass. The simulation's work grows with
//     the frame, the resource's own does not: the 16x16 row is the library's own cost per map (its
//     simulation share is a few microseconds), the 1280x720 row the whole map at the size asked for.
//   - BM_SoftwareUpload/<format>: a 1280x720 software frame (0 YUV420P, 23 NV12) uploaded and drawn
//     by the QtAV layer into a framebuffer of that size, finished with glFinish.
// On Windows the conversion and the sharing are GPU work; here they are CPU copies, so
// simulation_ms says nothing about a real machine; the 16x16 row does.
//
// Run under a display: scripts/with-display.sh build/bench/pbufferinterop_bench
#include <EGL/egl.h>
#include <EGL/eglext.h>

#include <benchmark/benchmark.h>

#include "anglebenchmain.h"

#include <QGuiApplication>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFramebufferObject>
#include <QOpenGLFunctions>

#include <d3d11.h>
#include <dxgi.h>
#include <wrl/client.h>

#include <chrono>
#include <memory>
#include <vector>

#include <QtAV/OpenGLVideo.h>
#include <QtAVSeam/rendererseam.h>
#include <ostrel/d3d11vp.h>
#include <ostrel/testpattern.h>

#include <winsim.h>
#include <winsim_egl.h>

#include "surfaceinteropd3d11egl.h"

using Microsoft::WRL::ComPtr;

namespace {

// The software frames' size.
constexpr int kWidth = 1280;
constexpr int kHeight = 720;

ComPtr<ID3D11Texture2D> texture(ID3D11Device* device, int w, int h, DXGI_FORMAT format, UINT slices, UINT bind,
                                UINT misc) {
  const D3D11_TEXTURE2D_DESC desc = {UINT(w), UINT(h), 1, slices, format, {1, 0}, D3D11_USAGE_DEFAULT, bind, 0, misc};
  ComPtr<ID3D11Texture2D> t;
  device->CreateTexture2D(&desc, nullptr, t.GetAddressOf());
  return t;
}

// The simulation's share of one map, on objects of its own: the processor's conversion into a shared
// BGRA texture, and the upload the stand-in makes when that texture's pbuffer is bound.
class SimulationPass {
 public:
  SimulationPass(const ComPtr<ID3D11Device>& device, int w, int h) : vp_(device) {
    output_ = texture(device.Get(), w, h, DXGI_FORMAT_B8G8R8A8_UNORM, 1,
                      D3D11_BIND_RENDER_TARGET | D3D11_BIND_SHADER_RESOURCE, D3D11_RESOURCE_MISC_SHARED);
    vp_.setOutput(output_.Get());
    vp_.setSourceRect(RECT{0, 0, w, h});
    ComPtr<IDXGIResource> resource;
    HANDLE handle = nullptr;
    if (FAILED(output_.As(&resource)) || FAILED(resource->GetSharedHandle(&handle))) return;
    dpy_ = eglGetCurrentDisplay();
    const EGLint configAttribs[] = {EGL_RED_SIZE, 8, EGL_GREEN_SIZE, 8, EGL_BLUE_SIZE, 8, EGL_ALPHA_SIZE, 8,
                                    EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_NONE};
    EGLConfig config = nullptr;
    EGLint count = 0;
    if (!eglChooseConfig(dpy_, configAttribs, &config, 1, &count) || count < 1) return;
    const EGLint attribs[] = {EGL_WIDTH, w, EGL_HEIGHT, h, EGL_TEXTURE_FORMAT, EGL_TEXTURE_RGBA,
                              EGL_TEXTURE_TARGET, EGL_TEXTURE_2D, EGL_NONE};
    surface_ = eglCreatePbufferFromClientBuffer(dpy_, EGL_D3D_TEXTURE_2D_SHARE_HANDLE_ANGLE, handle, config, attribs);
    QOpenGLFunctions* f = QOpenGLContext::currentContext()->functions();
    f->glGenTextures(1, &gl_);
  }
  ~SimulationPass() {
    if (surface_ != EGL_NO_SURFACE) eglDestroySurface(dpy_, surface_);
    if (gl_) QOpenGLContext::currentContext()->functions()->glDeleteTextures(1, &gl_);
  }
  bool ok() const { return surface_ != EGL_NO_SURFACE && gl_ != 0; }

  // Seconds the simulation spends on one map of slice `slice` of `frames`.
  double run(ID3D11Texture2D* frames, int slice) {
    QOpenGLFunctions* f = QOpenGLContext::currentContext()->functions();
    const auto start = std::chrono::steady_clock::now();
    vp_.process(frames, slice);
    f->glBindTexture(GL_TEXTURE_2D, gl_);
    eglBindTexImage(dpy_, surface_, EGL_BACK_BUFFER);
    f->glBindTexture(GL_TEXTURE_2D, 0);
    f->glFinish();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }

 private:
  dx::D3D11VP vp_;
  ComPtr<ID3D11Texture2D> output_;
  EGLDisplay dpy_ = EGL_NO_DISPLAY;
  EGLSurface surface_ = EGL_NO_SURFACE;
  GLuint gl_ = 0;
};

void BM_PbufferMap(benchmark::State& state) {
  const int w = int(state.range(0)), h = int(state.range(1));
  ComPtr<ID3D11Device> device;
  D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, nullptr, 0, D3D11_SDK_VERSION,
                    device.GetAddressOf(), nullptr, nullptr);
  ComPtr<ID3D11Texture2D> frames =
      texture(device.Get(), w, h, DXGI_FORMAT_NV12, 4, D3D11_BIND_DECODER | D3D11_BIND_SHADER_RESOURCE, 0);
  QOpenGLFunctions* f = QOpenGLContext::currentContext()->functions();
  double simulation = 0;
  {
    d3d11::EGLInteropResource resource;
    resource.d3ddev = device;
    SimulationPass sim(device, w, h);
    GLuint name = 0;
    if (!sim.ok() || !resource.map(frames, 0, &name, w, h, 0)) {  // builds the pbuffer
      state.SkipWithError("the pbuffer road could not be set up");
      return;
    }
    resource.unmap(name);
    int slice = 0;
    for (auto _ : state) {
      slice = (slice + 1) & 3;  // every pass shows another decoded frame
      resource.map(frames, slice, &name, w, h, 0);
      resource.unmap(name);
      f->glFinish();
      state.PauseTiming();
      simulation += sim.run(frames.Get(), slice);
      state.ResumeTiming();
    }
  }
  const double n = double(state.iterations());
  state.counters["simulation_ms"] = benchmark::Counter(simulation * 1e3 / n);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PbufferMap)->ArgNames({"w", "h"})->Args({1280, 720})->Args({16, 16})->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_SoftwareUpload(benchmark::State& state) {
  const int format = int(state.range(0));
  QOpenGLContext* ctx = QOpenGLContext::currentContext();
  QOpenGLFramebufferObject fbo(kWidth, kHeight);
  fbo.bind();
  ctx->functions()->glViewport(0, 0, kWidth, kHeight);
  std::shared_ptr<TxVideoImageBuffer> buffers[2];
  for (int i = 0; i < 2; ++i) {
    ostrel::TestPattern tp;
    tp.uid = i + 1;
    buffers[i] = ostrel::makeTestPatternBuffer(format, kWidth, kHeight, tp);
  }
  {
    QtAV::OpenGLVideo glv;
    QMatrix4x4 m;
    m.ortho(0, kWidth, kHeight, 0, -1, 1);
    QtAV::OpenGLVideoSeam::RenderOptions o;
    o.aspectMode = 0;
    int i = 0;
    for (auto _ : state) {
      // Planes point into the engine buffer, as frame preparation hands them over.
      const std::shared_ptr<TxVideoImageBuffer>& b = buffers[i++ & 1];
      const QtAV::VideoFormat fmt(b->format());
      QtAV::VideoFrame frame(kWidth, kHeight, fmt);
      uint8_t* p = b->data();
      for (int plane = 0; plane < fmt.planeCount(); ++plane) {
        const int bpl = fmt.bytesPerLine(kWidth, plane);
        frame.setBits(p, plane);
        frame.setBytesPerLine(bpl, plane);
        p += bpl * fmt.height(kHeight, plane);
      }
      glv.setCurrentFrame(frame);
      QtAV::OpenGLVideoSeam::render(glv, QRectF(0, 0, kWidth, kHeight), m, o);
      ctx->functions()->glFinish();
    }
    QtAV::OpenGLVideoSeam::clearFrames(glv);
    QtAV::OpenGLVideoSeam::resetGL(glv);
  }
  fbo.release();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SoftwareUpload)->ArgName("format")->Arg(0)->Arg(23)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return runBenchmarksInAnEsContext(argc, argv); }
