#pragma once
// d3d11::EGLStreamInteropResource: a Direct3D 11 NV12 decoder frame shown in an OpenGL ES context of
// ANGLE through an EGL stream. The decoder's texture is posted into the stream by ANGLE's NV12
// producer; the stream's consumer exposes luma and chroma as two external textures, which the
// resource converts with its own shader into an RGBA texture of its own that QtAV samples.
//
// On the adapter of ANGLE's device, with a decoder surface made for NT-handle sharing, the decoder's
// texture array is opened on ANGLE's device and posted by slice: no pixel leaves the GPU. Otherwise
// each frame is copied through a staging texture into a dynamic texture of ANGLE's device.
//
// Threads: every call (map, unmap, set_is_starting_close_ui, the destructor) on the thread whose
// QtAV OpenGL ES context is current. No locks; all GL state it touches is restored by scoped guards.

#include <QPointer>
#include <qopengl.h>
#include <atomic>
#include <string>

#include <d3d11.h>
#include <d3d11_3.h>
#include <wrl/client.h>

#include <ostrel/d3d11interopresource.h>
#include <ostrel/gpuhandoff.h>

#include "ovkglobal.h"
#include "eglloader.h"
#include "globjectowner.h"
#include "surfaceinterop.h"

class QOpenGLContext;
class QOpenGLFunctions;

namespace d3d11 {

class OVK_TEST_EXPORT EGLStreamInteropResource : public InteropResource {
 public:
  EGLStreamInteropResource();
  ~EGLStreamInteropResource() override;
  EGLStreamInteropResource(const EGLStreamInteropResource&) = delete;
  EGLStreamInteropResource& operator=(const EGLStreamInteropResource&) = delete;

  // Always 4: the frame comes out as one 32-bit RGBA texture, whatever the decoder's format.
  int textureFormat(DXGI_FORMAT surfaceFormat) const override;
  // Puts the name of the resource's RGBA texture, holding the frame, into *texture. False only when
  // there is no usable context or the stream cannot be set up; a frame that fails later (copy, post,
  // acquire, draw) leaves the previous picture and still returns true.
  bool map(Microsoft::WRL::ComPtr<ID3D11Texture2D> surface, int subresource, GLuint* texture, int width,
           int height, int plane) override;
  // True; releases the stream resources first when the UI-closing mark is set.
  bool unmap(GLuint texture) override;
  void set_is_starting_close_ui(bool closing) override;
  // Follows `initialized`.
  bool holdsGLResources() const override;

 private:
  enum ReleaseReason { kClosing = 0, kDestruction = 1, kContextOrSizeChange = 2 };

  // map's steps, in call order.
  bool CheckContext(bool* changed);
  // Set-up, as its steps; each failure says why (setUpFailure_) and whether a retry may pass.
  bool Initialize();
  bool RequireEntryPoints();
  bool TakeAngleDevice();
  bool CreateStream();
  bool ConnectConsumer();
  bool ConnectProducer();
  bool CreateDrawing();
  bool SetUpFailed(ovk::interop::MapFailure kind, const char* why);
  // False when the frame could not be handed to the stream (the adoption, share or copy failed).
  bool RenderFrame(const Microsoft::WRL::ComPtr<ID3D11Texture2D>& surface, int subresource);
  static bool DecoderDeviceRemoved(const Microsoft::WRL::ComPtr<ID3D11Texture2D>& surface);
  bool PrepareTexture(const Microsoft::WRL::ComPtr<ID3D11Texture2D>& surface, int* subresource);
  bool AdoptSurface(const Microsoft::WRL::ComPtr<ID3D11Texture2D>& surface);
  bool MakeCopyTextures(const D3D11_TEXTURE2D_DESC& desc);
  bool OpenShared(const Microsoft::WRL::ComPtr<ID3D11Texture2D>& surface);
  bool CopyFrame(const Microsoft::WRL::ComPtr<ID3D11Texture2D>& surface, int* subresource);
  void InsertFrame(ID3D11Texture2D* texture, int subresource);
  void DrawFrame(int tw, int th);
  void Release(int reason);
  void releaseSharedHandle();
  // Helpers.
  bool CheckExtensions();
  bool GetAdapterLuid(ID3D11Device* device, LUID* luid);
  bool CreateOESTexture(int n, GLuint* textures);
  GLuint CreateTexture(int w, int h);
  GLuint CreateFrameBuffer(GLuint texture, int w, int h);
  GLuint CompileShader(GLenum type, const char* source);
  GLuint CompileProgram(const char* vertex, const char* fragment);
  bool CheckEGLError(const char* where, int line);
  bool CheckGLError(const char* where, int line, bool log);
  void LogContextInfo();

  // The fragment shader with the extension directive the current context offers.
  static std::string fragmentShaderSource(QOpenGLContext* context, bool described = false);
  // The program for frames with a colour description, made at the first such frame.
  struct DescribedProgram {
    GLuint id = 0;
    bool failed = false;
    int y = 0, uv = 0, coef = 0, coefB = 0, bias = 0, position = 0, texcoord = 0;
  };
  const DescribedProgram* describedProgram();

  // What rebuilds the GL side: the context the frame is drawn in and the frame's size.
  struct FrameKey {
    const QOpenGLContext* context = nullptr;
    const QOpenGLFunctions* functions = nullptr;
    int width = 0, height = 0;
    bool operator!=(const FrameKey& o) const {
      return context != o.context || functions != o.functions || width != o.width || height != o.height;
    }
  };

  // Every GL object below is made and released through the owner (see globjectowner.h).
  ovk::interop::GLObjectOwner gl_;
  ovk::interop::MapFailurePolicy mapFailures_;
  ovk::interop::KeptReleases kept_;  // a stream or handle whose release failed
  struct SetUpFailure {
    ovk::interop::MapFailure kind = ovk::interop::MapFailure::Transient;
    const char* why = "";
  } setUpFailure_;
  FrameKey built_;  // what the GL side was made for
  std::atomic<bool> initialized{false};
  // Guarded: a context Qt has destroyed is seen as gone, never touched.
  QPointer<QOpenGLContext> glContext;
  QOpenGLFunctions* glFunctions = nullptr;
  EGLDisplay display = EGL_NO_DISPLAY;
  EGLStreamKHR stream = EGL_NO_STREAM_KHR;
  GLuint oesTextures[2] = {0, 0};
  GLuint rgbaTexture = 0;
  GLuint framebuffer = 0;
  GLuint vertexBuffer = 0;
  GLuint program = 0;
  int yLocation = 0;
  int uvLocation = 0;
  DescribedProgram described;  // frames without a description are drawn by `program`
  int positionLocation = 0;
  int texcoordLocation = 0;
  LUID angleLuid{};
  Microsoft::WRL::ComPtr<ID3D11Device> angleDevice;
  Microsoft::WRL::ComPtr<ID3D11Device3> angleDevice3;
  Microsoft::WRL::ComPtr<ID3D11DeviceContext> angleContext;
  Microsoft::WRL::ComPtr<ID3D11Texture2D> eglTexture;
  HANDLE sharedHandle = nullptr;
  LUID decoderLuid{};
  Microsoft::WRL::ComPtr<ID3D11DeviceContext> decoderContext;
  Microsoft::WRL::ComPtr<ID3D11Texture2D> decoderSurface;
  Microsoft::WRL::ComPtr<ID3D11Texture2D> stagingTexture;
  ostrel::D3D11GpuHandoff decoderHandoff;  // the decoder's work before ANGLE's device reads its slice
  EGLFunctions egl;
};

}  // namespace d3d11
