// Must come first: it declares the EGL functions the way the library's loader defines them.
#include "eglloader.h"

#include "surfaceinteropd3d11eglstream.h"

#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QSet>
#include <QStringList>

#include <d3d11_4.h>
#include <dxgi.h>
#include <dxgi1_2.h>

#include <ostrel/txpixelformat.h>
#include <ostrel/txvideoimagebuffer.h>

#include "../logging.h"
#include "scopedglstate.h"
#include "surfaceinterop.h"

#ifndef GL_TEXTURE_EXTERNAL_OES
// Supplied for GL headers that lack the token; the guard keeps a header's own definition in force.
// The EGL token below is treated the same way.
#define GL_TEXTURE_EXTERNAL_OES 0x8D65
#endif
#ifndef EGL_D3D_TEXTURE_SUBRESOURCE_ID_ANGLE
#define EGL_D3D_TEXTURE_SUBRESOURCE_ID_ANGLE 0x33AB
#endif

using Microsoft::WRL::ComPtr;

namespace d3d11 {

namespace {

// Serves the log lines of the constructor and destructor. It is atomic because resources can be
// made and destroyed on different threads.
std::atomic<int> g_instances{0};

// Two triangles over the viewport: x, y, z, u, v.
const GLfloat kQuad[] = {
    -1, 1, 0, 0, 1,  //
    1, -1, 0, 1, 0,  //
    -1, -1, 0, 0, 0,  //
    -1, 1, 0, 0, 1,  //
    1, 1, 0, 1, 1,  //
    1, -1, 0, 1, 0,  //
};

// The quad supplies three components for position; GL fills the missing w with 1, so the
// coordinates are already clip coordinates and no matrix is needed. The attribute names are looked
// up by CreateDrawing and describedProgram, and both fragment shaders read the varying, so a
// rename has to be made in all of these.
const char kVertexShader[] =
    "attribute vec4 position;\n"
    "attribute vec2 texcoord;\n"
    "varying vec2 texcoordVarying;\n"
    "void main() {\n"
    "  gl_Position = position;\n"
    "  texcoordVarying = texcoord;\n"
    "}\n";

// The literals are ovkcolor::streamDefault(), written into the text so that frames without a colour
// description keep the exact program they have always been drawn with.
const char kFragmentShaderBody[] =
    "precision highp float;\n"
    "varying vec2 texcoordVarying;\n"
    "uniform samplerExternalOES y;\n"
    "uniform samplerExternalOES uv;\n"
    "void main() {\n"
    "  float c = texture2D(y, texcoordVarying).r - 16.0 / 256.0;\n"
    "  float d = texture2D(uv, texcoordVarying).r - 0.5;\n"
    "  float e = texture2D(uv, texcoordVarying).g - 0.5;\n"
    "  gl_FragColor = vec4(1.164383 * c + 1.596027 * e,\n"
    "                      1.164383 * c - 0.391762 * d - 0.812968 * e,\n"
    "                      1.164383 * c + 2.017232 * d,\n"
    "                      1.0);\n"
    "}\n";

// The same arithmetic with the coefficients of the frame's colour description as uniforms. Frames
// without a description keep the program above: a compiler folds literal constants differently from
// uniforms, and those frames are to look exactly as they always have.
const char kDescribedFragmentShaderBody[] =
    "precision highp float;\n"
    "varying vec2 texcoordVarying;\n"
    "uniform samplerExternalOES y;\n"
    "uniform samplerExternalOES uv;\n"
    "uniform vec4 yuvCoef;\n"    // k, rv, gu, gv of ovkcolor::CentredYuvToRgb
    "uniform float yuvCoefB;\n"  // bu
    "uniform vec2 yuvBias;\n"    // yBias, cBias
    "void main() {\n"
    "  float c = texture2D(y, texcoordVarying).r - yuvBias.x;\n"
    "  float d = texture2D(uv, texcoordVarying).r - yuvBias.y;\n"
    "  float e = texture2D(uv, texcoordVarying).g - yuvBias.y;\n"
    "  gl_FragColor = vec4(yuvCoef.x * c + yuvCoef.y * e,\n"
    "                      yuvCoef.x * c - yuvCoef.z * d - yuvCoef.w * e,\n"
    "                      yuvCoef.x * c + yuvCoefB * d,\n"
    "                      1.0);\n"
    "}\n";

// The log lines print with %s, which must not be given null, while the GL and EGL string queries
// return null on an error.
const char* orEmpty(const char* s) { return s ? s : ""; }
const char* glString(QOpenGLFunctions* f, GLenum name) {
  return reinterpret_cast<const char*>(f->glGetString(name));
}

// LUID is a plain struct without a comparison of its own; two adapters are the same when both
// halves agree.
bool sameLuid(const LUID& a, const LUID& b) { return a.LowPart == b.LowPart && a.HighPart == b.HighPart; }

}  // namespace

// Loads the EGL entry points and makes no GL objects, so no context has to be current. A failed
// load is only logged here; the first map meets it in RequireEntryPoints and reports it as
// permanent.
EGLStreamInteropResource::EGLStreamInteropResource() {
  LOGFMTI("this: %p, ref count: %d", static_cast<void*>(this), ++g_instances);
  egl.load();
  if (!egl.loaded) LOGFMTE("initialize egl failed - this: %p", static_cast<void*>(this));
}

// Release also covers a resource that was never set up: the stream is then EGL_NO_STREAM_KHR and
// the handle is null, so neither is closed.
EGLStreamInteropResource::~EGLStreamInteropResource() {
  Release(kDestruction);
  LOGFMTI("this: %p, ref count: %d", static_cast<void*>(this), --g_instances);
}

// The surface format plays no part, because DrawFrame has already turned the frame into RGBA by
// the time a caller sees the texture.
int EGLStreamInteropResource::textureFormat(DXGI_FORMAT) const { return kTextureFormatRGB32; }

// Checks the context, rebuilds after a change of context or size, sets up if needed, then draws
// the frame into rgbaTexture. False means that there is no texture to show. A frame that fails
// after a good set-up still returns true, because the texture exists and keeps its earlier
// content.
bool EGLStreamInteropResource::map(ComPtr<ID3D11Texture2D> surface, int subresource, GLuint* texture, int w,
                                   int h, int) {
  bool changed = false;
  if (!CheckContext(&changed)) {
    mapFailures_.failed(this, ovk::interop::MapFailure::Transient, "no current GL context");
    return false;
  }
  // What the GL objects depend on: the context that owns them, its function table, and the size of
  // the output texture. A change from 1920x1080 to 1280x720 alone gives a different key.
  const FrameKey key{glContext.data(), glFunctions, w, h};
  if (changed || key != built_) {
    // Clears initialized as well, which is what makes the set-up below run again for the new key.
    Release(kContextOrSizeChange);
    // Stored before the set-up has succeeded. If it fails, the next map finds an equal key but
    // initialized still false, and so tries again.
    built_ = key;
    width = w;
    height = h;
  }
  // Placed after CheckContext because deleting GL names needs a current context.
  ovk::interop::GLObjectOwner::collect();
  // Gives the closing calls that Release and releaseSharedHandle passed to kept_ another try.
  kept_.retry();
  // A set-up lasts over many frames; it is repeated after a Release, which clears the flag.
  if (!initialized.load() && !Initialize()) {
    // What a failed set-up made is dropped now: the next map builds everything again.
    Release(kContextOrSizeChange);
    // Release leaves setUpFailure_ alone, so the kind and reason of the failed step are still
    // there to report.
    mapFailures_.failed(this, setUpFailure_.kind, setUpFailure_.why);
    return false;
  }
  if (RenderFrame(surface, subresource)) {
    mapFailures_.succeeded();
  } else {
    // The previous picture stays for this frame, but a frame that can never reach the stream
    // must not keep it for good without a word: a removed decoder device never comes back, any
    // other failure falls back once it repeats.
    mapFailures_.failed(this, DecoderDeviceRemoved(surface) ? ovk::interop::MapFailure::Permanent
                                                            : ovk::interop::MapFailure::Transient,
                        "the frame's hand-over to the stream");
  }
  // The name stays the resource's own and is the same for each frame until the next Release; the
  // caller must not delete it. A null pointer is accepted.
  if (texture) *texture = rgbaTexture;
  return true;
}

// With the UI closing, this is the point where the frame's texture is no longer needed. Otherwise
// the set-up is kept for the next map.
bool EGLStreamInteropResource::unmap(GLuint) {
  if (is_starting_close_ui()) Release(kClosing);
  return true;
}

// The exchange returns the earlier mark, so setting true twice releases once. Setting false
// releases nothing, and a later map sets everything up again because initialized is false.
void EGLStreamInteropResource::set_is_starting_close_ui(bool closing) {
  if (exchange_starting_close_ui(closing) == closing) return;
  if (closing) Release(kClosing);
}

// The flag can stand for all the objects because map releases what a failed set-up made, so none
// are left behind with the flag down.
bool EGLStreamInteropResource::holdsGLResources() const { return initialized.load(); }

// ---- map's steps -------------------------------------------------------------------------------

bool EGLStreamInteropResource::CheckContext(bool* changed) {
  // Gives the context current on the calling thread, or null when there is none. Nothing of the
  // resource has been touched at that point, so a map without a context leaves the existing set-up
  // as it was.
  QOpenGLContext* context = QOpenGLContext::currentContext();
  if (!context) {
    LOGFMTE("invalid context - this: %p", static_cast<void*>(this));
    return false;
  }
  QOpenGLFunctions* functions = context->functions();
  if (!functions) {
    LOGFMTE("invalid functions - this: %p", static_cast<void*>(this));
    return false;
  }
  *changed = context != glContext.data() || functions != glFunctions;
  // The guarded pointer reads null once its context is destroyed, so a new context that happens to
  // get the old address still counts as a change.
  if (*changed) {
    // Only on a change: re-pointing the guarded pointer costs atomic operations on every frame.
    glContext = context;
    glFunctions = functions;
  }
  return true;
}

// Runs the set-up steps in the order in which they depend on each other. It stops at the first
// that fails, and that step has stored its reason through SetUpFailed; map then releases whatever
// the earlier steps made.
bool EGLStreamInteropResource::Initialize() {
  // Clears the reason of an earlier attempt, so that map cannot report a stale one.
  setUpFailure_ = SetUpFailure();
  if (!RequireEntryPoints()) return false;
  // Comes after RequireEntryPoints, since this pointer may be null before that check. All later
  // EGL calls use this display.
  display = egl.eglGetCurrentDisplay();
  LogContextInfo();
  // The stream and device-query calls below belong to these extensions. A display does not gain
  // extensions later, so there is no point in retrying.
  if (!CheckExtensions()) return SetUpFailed(ovk::interop::MapFailure::Permanent, "a stream extension is missing");
  // The order is fixed: an EGL stream accepts a producer only once its consumer is connected, and
  // the consumer needs the stream. The device comes first because its adapter decides later how
  // frames are handed over.
  if (!TakeAngleDevice() || !CreateStream() || !ConnectConsumer() || !ConnectProducer() || !CreateDrawing())
    return false;
  // Raised last, so that the flag means a complete set-up.
  initialized.exchange(true);
  return true;
}

// Returns false so that a step can fail and give its reason in one statement. The text is kept as
// a pointer, so it has to outlive the call; the callers pass string literals.
bool EGLStreamInteropResource::SetUpFailed(ovk::interop::MapFailure kind, const char* why) {
  setUpFailure_ = SetUpFailure{kind, why};
  return false;
}

// Tests the pointers once, so that the per-frame code can call them without a check. A new EGL
// call in the frame path needs its row in this table.
bool EGLStreamInteropResource::RequireEntryPoints() {
  if (!egl.loaded) return SetUpFailed(ovk::interop::MapFailure::Permanent, "the EGL library is not loaded");
  // Each row pairs a pointer with its name, and the name becomes the reason in the log, so the
  // report tells exactly which function is absent.
  const struct {
    const void* entry;
    const char* name;
  } required[] = {
      {reinterpret_cast<const void*>(egl.eglGetCurrentDisplay), "eglGetCurrentDisplay"},
      {reinterpret_cast<const void*>(egl.eglQueryString), "eglQueryString"},
      {reinterpret_cast<const void*>(egl.eglGetError), "eglGetError"},
      {reinterpret_cast<const void*>(egl.eglQueryDisplayAttribEXT), "eglQueryDisplayAttribEXT"},
      {reinterpret_cast<const void*>(egl.eglQueryDeviceAttribEXT), "eglQueryDeviceAttribEXT"},
      {reinterpret_cast<const void*>(egl.eglCreateStreamKHR), "eglCreateStreamKHR"},
      {reinterpret_cast<const void*>(egl.eglDestroyStreamKHR), "eglDestroyStreamKHR"},
      {reinterpret_cast<const void*>(egl.eglQueryStreamKHR), "eglQueryStreamKHR"},
      {reinterpret_cast<const void*>(egl.eglStreamConsumerAcquireKHR), "eglStreamConsumerAcquireKHR"},
      {reinterpret_cast<const void*>(egl.eglStreamConsumerReleaseKHR), "eglStreamConsumerReleaseKHR"},
      {reinterpret_cast<const void*>(egl.eglStreamConsumerGLTextureExternalAttribsNV),
       "eglStreamConsumerGLTextureExternalAttribsNV"},
      {reinterpret_cast<const void*>(egl.eglCreateStreamProducerD3DTextureNV12ANGLE),
       "eglCreateStreamProducerD3DTextureNV12ANGLE"},
      {reinterpret_cast<const void*>(egl.eglStreamPostD3DTextureNV12ANGLE), "eglStreamPostD3DTextureNV12ANGLE"},
  };
  // An entry point the EGL library did not give when the resource was made never appears later.
  for (const auto& r : required)
    if (!r.entry) return SetUpFailed(ovk::interop::MapFailure::Permanent, r.name);
  return true;
}

// Goes from the EGL display to its EGL device and from there to the Direct3D 11 device ANGLE
// renders with. Textures posted to the stream must belong to this device, which is why
// MakeCopyTextures and OpenShared create theirs on it.
bool EGLStreamInteropResource::TakeAngleDevice() {
  void* const self = static_cast<void*>(this);
  const auto refused = ovk::interop::MapFailure::Permanent;
  EGLAttrib device = 0;
  EGLBoolean result = egl.eglQueryDisplayAttribEXT(display, EGL_DEVICE_EXT, &device);
  // Both the result and the value are tested, since a null device would be passed straight into
  // the next query.
  if (result != EGL_TRUE || !device) {
    LOGFMTE("eglQueryDisplayAttribEXT failed - this: %p, result: %d, egl_device: %p", self, int(result),
            reinterpret_cast<void*>(device));
    return SetUpFailed(ovk::interop::MapFailure::Transient, "eglQueryDisplayAttribEXT");
  }
  EGLAttrib d3dDevice = 0;
  result = egl.eglQueryDeviceAttribEXT(reinterpret_cast<EGLDeviceEXT>(device), EGL_D3D11_DEVICE_ANGLE, &d3dDevice);
  if (result != EGL_TRUE || !d3dDevice) {
    LOGFMTE("eglQueryDeviceAttribEXT failed - this: %p, result: %d, egl_device: %p", self, int(result),
            reinterpret_cast<void*>(device));
    return SetUpFailed(ovk::interop::MapFailure::Transient, "eglQueryDeviceAttribEXT");
  }
  // ANGLE hands out its device without a reference; the ComPtr takes one of its own.
  angleDevice = reinterpret_cast<ID3D11Device*>(d3dDevice);
  // OpenShared needs OpenSharedResource1, which the plain ID3D11Device interface does not have.
  // The same device would refuse again on the next frame, hence a permanent failure.
  HRESULT hr = angleDevice.As(&angleDevice3);
  if (FAILED(hr)) {
    LOGFMTE("this: %p, hr: %x, egl_device1: %p", self, unsigned(hr), static_cast<void*>(angleDevice.Get()));
    return SetUpFailed(refused, "ANGLE's device has no ID3D11Device3");
  }
  // CopyFrame maps the upload texture through this context, the one ANGLE itself renders with.
  angleDevice->GetImmediateContext(angleContext.ReleaseAndGetAddressOf());
  if (!angleContext) {
    LOGFMTE("this: %p, egl_device_context: %p", self, static_cast<void*>(angleContext.Get()));
    return SetUpFailed(ovk::interop::MapFailure::Transient, "ANGLE's immediate context");
  }
  // One ANGLE device serves every GL thread's resource (a widget's and a QML item's map at once).
  Microsoft::WRL::ComPtr<ID3D11Multithread> angleMultithread;
  // Protection is switched on when it is not on already, and is left on at Release because the
  // device is shared. A context without the interface does not fail the set-up.
  if (SUCCEEDED(angleContext.As(&angleMultithread)) && !angleMultithread->GetMultithreadProtected())
    angleMultithread->SetMultithreadProtected(TRUE);
  // Kept for AdoptSurface, which compares it with the adapter of the decoder's device.
  if (!GetAdapterLuid(angleDevice.Get(), &angleLuid)) {
    LOGFMTE("this: %p, egl_device: %p", self, static_cast<void*>(angleDevice.Get()));
    return SetUpFailed(ovk::interop::MapFailure::Transient, "the adapter of ANGLE's device");
  }
  return true;
}

bool EGLStreamInteropResource::CreateStream() {
  // A zero acquire timeout means that the consumer does not wait for a frame: an acquire without a
  // new one returns at once instead of blocking the render thread. That is why RenderFrame looks
  // at the stream's state first.
  const EGLint streamAttributes[] = {EGL_CONSUMER_LATENCY_USEC_KHR, 0, EGL_CONSUMER_ACQUIRE_TIMEOUT_USEC_KHR, 0,
                                     EGL_NONE};
  stream = egl.eglCreateStreamKHR(display, streamAttributes);
  // The EGL error is read first in either case, which also clears it for the checks that follow.
  if (!CheckEGLError("eglCreateStreamKHR", __LINE__) || stream == EGL_NO_STREAM_KHR) {
    LOGFMTE("eglCreateStreamKHR failed - this: %p", static_cast<void*>(this));
    return SetUpFailed(ovk::interop::MapFailure::Transient, "eglCreateStreamKHR");
  }
  return true;
}

// Makes the two external textures, luma and chroma, and ties them to the stream as its consumer.
// From then on an acquire puts the planes of the current frame behind these names.
bool EGLStreamInteropResource::ConnectConsumer() {
  // Called for its side effect: it takes an error left by earlier GL code, so that
  // CreateOESTexture does not mistake it for its own. Nothing is logged.
  CheckGLError("Initialize", __LINE__, false);
  if (!CreateOESTexture(2, oesTextures)) {
    LOGFMTE("CreateOESTexture failed - this: %p", static_cast<void*>(this));
    return SetUpFailed(ovk::interop::MapFailure::Transient, "the external textures");
  }
  // The consumer takes the external textures bound to the units its attributes name.
  ScopedActiveTexture unit0(GL_TEXTURE0);
  // A texture is bound to the active unit, so each unit is selected before its bind. The scoped
  // objects live to the end of the function, which keeps both bindings in place during the
  // consumer call, and they are undone in reverse order.
  ScopedTextureBinder luma(GL_TEXTURE_EXTERNAL_OES, oesTextures[0]);
  ScopedActiveTexture unit1(GL_TEXTURE1);
  ScopedTextureBinder chroma(GL_TEXTURE_EXTERNAL_OES, oesTextures[1]);
  // The units are given as plain indices: 0 and 1 here correspond to GL_TEXTURE0 and GL_TEXTURE1
  // above, and to the sampler values that DrawFrame sets. NV12 has two planes, one of luma and one
  // of interleaved chroma.
  const EGLAttrib consumerAttributes[] = {EGL_COLOR_BUFFER_TYPE, EGL_YUV_BUFFER_EXT, EGL_YUV_NUMBER_OF_PLANES_EXT, 2,
                                          EGL_YUV_PLANE0_TEXTURE_UNIT_NV, 0, EGL_YUV_PLANE1_TEXTURE_UNIT_NV, 1,
                                          EGL_NONE};
  const EGLBoolean result = egl.eglStreamConsumerGLTextureExternalAttribsNV(display, stream, consumerAttributes);
  if (!CheckEGLError("eglStreamConsumerGLTextureExternalAttribsNV", __LINE__) || result != EGL_TRUE) {
    LOGFMTE("eglStreamConsumerGLTextureExternalAttribsNV failed - this: %p", static_cast<void*>(this));
    return SetUpFailed(ovk::interop::MapFailure::Transient, "eglStreamConsumerGLTextureExternalAttribsNV");
  }
  return true;
}

bool EGLStreamInteropResource::ConnectProducer() {
  // An empty list: no attribute is needed here, as the subresource is given with each posted frame
  // in InsertFrame.
  const EGLAttrib producerAttributes[] = {EGL_NONE};
  const EGLBoolean result = egl.eglCreateStreamProducerD3DTextureNV12ANGLE(display, stream, producerAttributes);
  if (!CheckEGLError("eglCreateStreamProducerD3DTextureNV12ANGLE", __LINE__) || result != EGL_TRUE) {
    LOGFMTE("eglCreateStreamProducerD3DTextureNV12ANGLE failed - this: %p", static_cast<void*>(this));
    return SetUpFailed(ovk::interop::MapFailure::Transient, "eglCreateStreamProducerD3DTextureNV12ANGLE");
  }
  return true;
}

bool EGLStreamInteropResource::CreateDrawing() {
  // A program, texture or framebuffer that could not be made (each has said why) fails the set-up:
  // drawing without it would hand QtAV a texture that never shows the frame.
  program = CompileProgram(kVertexShader, fragmentShaderSource(glContext).c_str());
  // Fixed conversion, worked through for neutral chroma: a luma sample of 16 reads as 16/255 =
  // 0.0627, less 16/256 = 0.0625 leaves almost 0, black. A sample of 235 reads as 0.9216, and
  // (0.9216 - 0.0625) * 1.164383 gives about 1.0, white.
  if (!program) return SetUpFailed(ovk::interop::MapFailure::Transient, "the conversion program");
  // Locations belong to one linked program. These are for the fixed one; describedProgram keeps a
  // set of its own, and DrawFrame must not mix the two.
  yLocation = glFunctions->glGetUniformLocation(program, "y");
  uvLocation = glFunctions->glGetUniformLocation(program, "uv");
  positionLocation = glFunctions->glGetAttribLocation(program, "position");
  texcoordLocation = glFunctions->glGetAttribLocation(program, "texcoord");
  // Uses the size that map stored before the set-up. A later size change does not resize the
  // texture but goes through Release and a new set-up.
  rgbaTexture = CreateTexture(width, height);
  if (!rgbaTexture) return SetUpFailed(ovk::interop::MapFailure::Transient, "the output texture");
  framebuffer = CreateFrameBuffer(rgbaTexture, width, height);
  if (!framebuffer) return SetUpFailed(ovk::interop::MapFailure::Transient, "the output framebuffer");
  vertexBuffer = gl_.genBuffer();
  if (!vertexBuffer) return SetUpFailed(ovk::interop::MapFailure::Transient, "the vertex buffer");
  ScopedBufferBinder buffer(GL_ARRAY_BUFFER, vertexBuffer);
  // Six vertices of five floats, 120 bytes in all. The data does not change, so it is uploaded
  // once per set-up, into the buffer bound just above.
  glFunctions->glBufferData(GL_ARRAY_BUFFER, sizeof kQuad, kQuad, GL_STATIC_DRAW);
  return true;
}

// Hands one decoder slice to the stream, takes it back as external textures and draws it. False
// means that the frame could not be prepared, and map then counts a failure.
bool EGLStreamInteropResource::RenderFrame(const ComPtr<ID3D11Texture2D>& surface, int subresource) {
  if (!surface || subresource < 0) return false;
  // subresource is this function's own copy. The copy path sets it to 0, because its texture holds
  // a single slice, and InsertFrame must use the changed value.
  if (!PrepareTexture(surface, &subresource)) return false;
  // Takes a GL error left by code outside, so that the checks in DrawFrame report the errors of
  // the drawing.
  CheckGLError("RenderFrame", __LINE__, false);
  InsertFrame(eglTexture.Get(), subresource);
  D3D11_TEXTURE2D_DESC desc;
  // The size of the posted texture, not of the frame: on the shared path this is the decoder's
  // surface, which may be padded.
  eglTexture->GetDesc(&desc);
  EGLint state = 0;
  egl.eglQueryStreamKHR(display, stream, EGL_STREAM_STATE_KHR, &state);
  if (state != EGL_STREAM_STATE_NEW_FRAME_AVAILABLE_KHR) {
    LOGFMTW("eglQueryStreamKHR - this: %p, state: %x", static_cast<void*>(this), unsigned(state));
    return true;
  }
  // Reads a pending EGL error first, so that the check after the acquire speaks of the acquire
  // alone.
  CheckEGLError("before eglStreamConsumerAcquireKHR", __LINE__);
  // The external textures show the frame between acquire and release, so the drawing has to stay
  // between the two calls.
  egl.eglStreamConsumerAcquireKHR(display, stream);
  CheckEGLError("eglStreamConsumerAcquireKHR", __LINE__);
  DrawFrame(int(desc.Width), int(desc.Height));
  egl.eglStreamConsumerReleaseKHR(display, stream);
  return true;
}

// Asks the device that made the surface. GetDeviceRemovedReason returns S_OK while that device
// works and a failure code once it is removed. Without a surface the answer is false, so map
// treats such a frame as a passing failure.
bool EGLStreamInteropResource::DecoderDeviceRemoved(const ComPtr<ID3D11Texture2D>& surface) {
  if (!surface) return false;
  ComPtr<ID3D11Device> device;
  surface->GetDevice(device.GetAddressOf());
  return device && FAILED(device->GetDeviceRemovedReason());
}

// Makes eglTexture hold the frame, either by sharing the decoder's texture or by copying the
// slice. *subresource comes in as the decoder's slice and leaves as the slice of eglTexture.
bool EGLStreamInteropResource::PrepareTexture(const ComPtr<ID3D11Texture2D>& surface, int* subresource) {
  // Decoders often give out slices of one texture array, so the pointer stays the same over many
  // frames and the costly part is skipped. decoderSurface holds a reference, so a new texture
  // cannot appear at the remembered address.
  if (surface.Get() != decoderSurface.Get() && !AdoptSurface(surface)) return false;
  // A staging texture exists on the copy path alone, which makes it the mark of that path.
  if (stagingTexture) return CopyFrame(surface, subresource);
  // ANGLE's device reads the decoder's slice only after the decoder's work on it completed; on the
  // copy path the Map of the staging texture waits for it.
  decoderHandoff.waitForGpu(ostrel::GpuHandoff::EventQuery, d3ddev.Get());
  return true;
}

// Chooses the path for a new decoder surface and prepares its textures. Everything of the old
// surface goes first; on failure decoderSurface stays empty, so the next frame comes back here and
// tries again.
bool EGLStreamInteropResource::AdoptSurface(const ComPtr<ID3D11Texture2D>& surface) {
  void* const self = static_cast<void*>(this);
  eglTexture.Reset();
  releaseSharedHandle();
  decoderSurface.Reset();
  stagingTexture.Reset();
  decoderContext.Reset();
  D3D11_TEXTURE2D_DESC desc;
  surface->GetDesc(&desc);
  // The producer takes NV12 only, and the copy lays out exactly two NV12 planes.
  if (desc.Format != DXGI_FORMAT_NV12) {
    LOGFMTE("unsupported surface format - this: %p, format: %d", self, int(desc.Format));
    return false;
  }
  // OpenShared asks for an NT handle, which a texture gives only if it was created with this flag.
  const bool shared = (desc.MiscFlags & D3D11_RESOURCE_MISC_SHARED_NTHANDLE) != 0;
  if (!d3ddev || !GetAdapterLuid(d3ddev.Get(), &decoderLuid)) {
    LOGFMTE("GetAdapterInfo failed - this: %p, d3ddev: %p", self, static_cast<void*>(d3ddev.Get()));
    return false;
  }
  // A shared handle is opened on ANGLE's device, and that works when both devices sit on the same
  // adapter; otherwise the frame goes through system memory.
  const bool sameAdapter = sameLuid(decoderLuid, angleLuid);
  d3ddev->GetImmediateContext(decoderContext.ReleaseAndGetAddressOf());
  LOGFMTI("this: %p, same adapter: %d, shared: %d", self, int(sameAdapter), int(shared));
  // ANGLE samples a posted texture through shader-resource views: a decoder pool made without
  // that bind flag (often D3D11_BIND_DECODER alone) is refused by the producer, so it is copied.
  const bool sampleable = (desc.BindFlags & D3D11_BIND_SHADER_RESOURCE) != 0;
  if (sameAdapter && shared && !sampleable)
    LOGFMTI("this: %p, surface not bound for shader resources: copy path", self);
  // All three conditions must hold for sharing. A shareable pool on the same adapter with
  // D3D11_BIND_DECODER alone has sampleable false and is copied; so is a sampleable surface on a
  // second adapter.
  const bool ok = sameAdapter && shared && sampleable ? OpenShared(surface) : MakeCopyTextures(desc);
  // Remembered on success only, since PrepareTexture takes a match as proof that the textures are
  // ready.
  if (ok) decoderSurface = surface;
  return ok;
}

// The copy path needs a texture on each device: one the CPU can read on the decoder's side, one
// the CPU can write on ANGLE's. Both have the full surface size and a single slice, so their plane
// layouts correspond.
bool EGLStreamInteropResource::MakeCopyTextures(const D3D11_TEXTURE2D_DESC& desc) {
  void* const self = static_cast<void*>(this);
  // A staging texture cannot be bound to the pipeline, hence bind flags of 0, and CPU read access
  // is what the Map in CopyFrame asks for.
  D3D11_TEXTURE2D_DESC staging = {desc.Width, desc.Height, 1, 1, desc.Format, {1, 0}, D3D11_USAGE_STAGING,
                                  0, D3D11_CPU_ACCESS_READ, 0};
  HRESULT hr = d3ddev->CreateTexture2D(&staging, nullptr, stagingTexture.ReleaseAndGetAddressOf());
  if (FAILED(hr)) {
    LOGFMTE("CreateTexture2D for decode failed - this: %p, hr: %x", self, unsigned(hr));
    return false;
  }
  // A dynamic texture takes CPU writes with discard. The shader-resource flag is needed for the
  // producer to accept it.
  D3D11_TEXTURE2D_DESC dynamic = {desc.Width, desc.Height, 1, 1, desc.Format, {1, 0}, D3D11_USAGE_DYNAMIC,
                                  D3D11_BIND_SHADER_RESOURCE, D3D11_CPU_ACCESS_WRITE, 0};
  hr = angleDevice->CreateTexture2D(&dynamic, nullptr, eglTexture.ReleaseAndGetAddressOf());
  if (FAILED(hr)) {
    // Dropped so that PrepareTexture does not find the mark of the copy path without a texture to
    // copy into.
    stagingTexture.Reset();
    LOGFMTE("CreateTexture2D for egl failed - this: %p, hr: %x", self, unsigned(hr));
    return false;
  }
  return true;
}

// Opens the decoder's whole texture on ANGLE's device. Nothing is copied, and the slice index
// stays valid because the opened texture has the same slices.
bool EGLStreamInteropResource::OpenShared(const ComPtr<ID3D11Texture2D>& surface) {
  void* const self = static_cast<void*>(this);
  ComPtr<IDXGIResource1> resource;
  HANDLE handle = nullptr;
  HRESULT hr = surface.As(&resource);
  // Read access is enough, because ANGLE's device only samples the decoder's picture.
  if (SUCCEEDED(hr)) hr = resource->CreateSharedHandle(nullptr, DXGI_SHARED_RESOURCE_READ, nullptr, &handle);
  if (FAILED(hr)) {
    LOGFMTE("CreateSharedHandle failed - this: %p, hr: %x", self, unsigned(hr));
    return false;
  }
  // An NT handle has to be closed by whoever created it, so it is stored before the open can fail;
  // releaseSharedHandle then covers both outcomes.
  sharedHandle = handle;
  ComPtr<ID3D11Texture2D> opened;
  hr = angleDevice3->OpenSharedResource1(handle, __uuidof(ID3D11Texture2D),
                                         reinterpret_cast<void**>(opened.GetAddressOf()));
  if (FAILED(hr)) {
    releaseSharedHandle();
    LOGFMTE("OpenSharedResource1 failed - this: %p, hr: %x", self, unsigned(hr));
    return false;
  }
  eglTexture = opened;
  return true;
}

// Moves one slice over the CPU: decoder texture to staging texture on the GPU, then staging to
// upload texture in memory. On success *subresource becomes 0, the one slice of the upload
// texture.
bool EGLStreamInteropResource::CopyFrame(const ComPtr<ID3D11Texture2D>& surface, int* subresource) {
  void* const self = static_cast<void*>(this);
  // The null box copies the whole slice, both planes included, to the origin of subresource 0.
  decoderContext->CopySubresourceRegion(stagingTexture.Get(), 0, 0, 0, 0, surface.Get(), UINT(*subresource), nullptr);
  D3D11_MAPPED_SUBRESOURCE source, target;
  // With flags of 0 this Map blocks until the GPU has finished the copy just issued, so the bytes
  // read below belong to this frame.
  HRESULT hr = decoderContext->Map(stagingTexture.Get(), 0, D3D11_MAP_READ, 0, &source);
  if (FAILED(hr)) {
    LOGFMTE("Map for decode failed - this: %p, hr: %x", self, unsigned(hr));
    return false;
  }
  // Discard hands out fresh memory when the GPU still reads the previous frame, so neither a wait
  // nor a torn picture results. The old content is lost, which is fine as the whole picture is
  // rewritten.
  hr = angleContext->Map(eglTexture.Get(), 0, D3D11_MAP_WRITE_DISCARD, 0, &target);
  if (FAILED(hr)) {
    // Without this the staging texture would stay mapped, and the copy of the next frame needs it
    // unmapped.
    decoderContext->Unmap(stagingTexture.Get(), 0);
    LOGFMTE("Map for egl failed - this: %p, hr: %x", self, unsigned(hr));
    return false;
  }
  D3D11_TEXTURE2D_DESC desc;
  stagingTexture->GetDesc(&desc);
  const uint8_t* src = static_cast<const uint8_t*>(source.pData);
  uint8_t* dst = static_cast<uint8_t*>(target.pData);
  // In a mapped NV12 texture the chroma plane follows the luma plane at the same pitch. With a
  // pitch of 2048 and a height of 1080 it starts at byte 2048 * 1080 = 2211840. The height is that
  // of the texture, not of the visible frame.
  const uint8_t* const srcPlanes[4] = {src, src + size_t(source.RowPitch) * desc.Height, nullptr, nullptr};
  // The two devices may pad rows differently, so each side keeps its own pitch. One block copy of
  // the whole picture would shear it where they differ.
  const int srcStrides[4] = {int(source.RowPitch), int(source.RowPitch), 0, 0};
  uint8_t* const dstPlanes[4] = {dst, dst + size_t(target.RowPitch) * desc.Height, nullptr, nullptr};
  const int dstStrides[4] = {int(target.RowPitch), int(target.RowPitch), 0, 0};
  TxVideoImageBuffer::Copy(TX_PIX_FMT_NV12, int(desc.Width), int(desc.Height), srcPlanes, srcStrides, dstPlanes,
                           dstStrides);
  // Both textures are unmapped before the frame is posted, since the GPU cannot use a texture that
  // is still mapped.
  angleContext->Unmap(eglTexture.Get(), 0);
  decoderContext->Unmap(stagingTexture.Get(), 0);
  *subresource = 0;
  return true;
}

// Posts the texture to the stream and logs what goes wrong. It returns nothing; RenderFrame reads
// the stream's state itself afterwards.
void EGLStreamInteropResource::InsertFrame(ID3D11Texture2D* texture, int subresource) {
  // Names the slice to show. On the shared path one texture holds many frames, and without this
  // attribute the producer could not tell which one is meant.
  const EGLAttrib attributes[] = {EGL_D3D_TEXTURE_SUBRESOURCE_ID_ANGLE, subresource, EGL_NONE};
  const EGLBoolean posted = egl.eglStreamPostD3DTextureNV12ANGLE(display, stream, texture, attributes);
  if (!CheckEGLError("eglStreamPostD3DTextureNV12ANGLE", __LINE__) || posted != EGL_TRUE)
    LOGFMTE("eglStreamPostD3DTextureANGLE failed - this: %p", static_cast<void*>(this));
  EGLint state = 0;
  const EGLBoolean queried = egl.eglQueryStreamKHR(display, stream, EGL_STREAM_STATE_KHR, &state);
  if (!CheckEGLError("eglQueryStreamKHR", __LINE__) || queried != EGL_TRUE ||
      state != EGL_STREAM_STATE_NEW_FRAME_AVAILABLE_KHR)
    LOGFMTE("eglQueryStreamKHR failed - this: %p", static_cast<void*>(this));
}

// tw and th are the posted texture's size, width and height the output's. For a 1920x1080 frame in
// a 1920x1088 surface the viewport becomes 1920x1089 and the 1080-row framebuffer clips the rest,
// so the padding rows stay out of the picture.
void EGLStreamInteropResource::DrawFrame(int tw, int th) {
  ScopedFramebufferBinder target(framebuffer);
  ScopedActiveTexture unit0(GL_TEXTURE0);
  ScopedTextureBinder luma(GL_TEXTURE_EXTERNAL_OES, oesTextures[0]);
  ScopedActiveTexture unit1(GL_TEXTURE1);
  ScopedTextureBinder chroma(GL_TEXTURE_EXTERNAL_OES, oesTextures[1]);
  CheckGLError("bind textures", __LINE__, true);
  // A frame with a colour description gets the program with uniforms. If there is no description,
  // or that program did not build, colour is null and each choice below falls to the fixed
  // program.
  const DescribedProgram* colour = sourceColor.hasColor() ? describedProgram() : nullptr;
  ScopedUseProgram use(colour ? colour->id : program);
  CheckGLError("use program", __LINE__, true);
  // A decoder surface taller or wider than the frame is drawn at its own scale, so that the
  // framebuffer keeps the frame's part of it.
  ScopedViewport viewport(0, 0, tw + (tw != width ? 1 : 0), th + (th != height ? 1 : 0));
  // Uniforms go to the program in use, so these lines follow ScopedUseProgram. The values are the
  // units bound above: 0 for luma, 1 for chroma.
  glFunctions->glUniform1i(colour ? colour->y : yLocation, 0);
  glFunctions->glUniform1i(colour ? colour->uv : uvLocation, 1);
  if (colour) {
    // Computed from each frame's matrix and range, so a description that changes in mid-stream
    // takes effect without a new program.
    const ovkcolor::CentredYuvToRgb k = ovkcolor::streamCoefficients(sourceColor.matrix, sourceColor.range);
    // The order must match the shader: x scales luma, y adds e to red, z and w subtract d and e
    // from green. Blue has its factor in yuvCoefB.
    glFunctions->glUniform4f(colour->coef, k.k, k.rv, k.gu, k.gv);
    glFunctions->glUniform1f(colour->coefB, k.bu);
    glFunctions->glUniform2f(colour->bias, k.yBias, k.cBias);
  }
  // Must be bound before the two attribute arrays: their last argument is an offset into the
  // buffer bound at that moment, not an address.
  ScopedBufferBinder buffer(GL_ARRAY_BUFFER, vertexBuffer);
  // A vertex is five floats, so the stride is 20 bytes; the position takes the first three and the
  // texture coordinates begin at byte 12.
  ScopedVertexAttribArray position(GLuint(colour ? colour->position : positionLocation), 3, GL_FLOAT, GL_FALSE, 20,
                                   nullptr);
  ScopedVertexAttribArray texcoord(GLuint(colour ? colour->texcoord : texcoordLocation), 2, GL_FLOAT, GL_FALSE, 20,
                                   reinterpret_cast<const void*>(uintptr_t(12)));
  glFunctions->glDrawArrays(GL_TRIANGLES, 0, 6);
  CheckGLError("glDrawArrays", __LINE__, true);
}

// Takes down the whole set-up and returns the fields to their starting values; the reason passed
// in is not used. A second call finds nothing left to release. built_ is kept, since the cleared
// flag is enough to make the next map set up again.
void EGLStreamInteropResource::Release(int) {
  // The entry point is tested because Release also runs for a resource whose EGL library did not
  // load.
  if (stream != EGL_NO_STREAM_KHR && egl.eglDestroyStreamKHR) {
    auto destroy = egl.eglDestroyStreamKHR;
    const EGLDisplay dpy = display;
    const EGLStreamKHR s = stream;
    // The closure holds copies of the function, display and stream, as the members are cleared
    // right below and must not be read by a later try.
    kept_.attempt("eglDestroyStreamKHR", [destroy, dpy, s] { return destroy(dpy, s) == EGL_TRUE; });
  }
  stream = EGL_NO_STREAM_KHR;
  // Each name is deleted in its own context, or handed to it (globjectowner.h).
  gl_.releaseAll();
  // Forgets a failed build too, so the described program gets a new chance after the next set-up.
  described = DescribedProgram();
  // gl_ has taken care of the names; zeroing them here keeps a stale name from being used in
  // another context.
  oesTextures[0] = oesTextures[1] = 0;
  rgbaTexture = framebuffer = vertexBuffer = program = 0;
  yLocation = uvLocation = positionLocation = texcoordLocation = 0;
  angleDevice.Reset();
  angleDevice3.Reset();
  angleContext.Reset();
  eglTexture.Reset();
  // Closes the handle after eglTexture, the texture opened from it, has been let go.
  releaseSharedHandle();
  decoderSurface.Reset();
  stagingTexture.Reset();
  decoderContext.Reset();
  decoderHandoff.reset();
  display = EGL_NO_DISPLAY;
  initialized.exchange(false);
}

void EGLStreamInteropResource::releaseSharedHandle() {
  // Called from several places, often with no handle at hand, so null simply returns.
  if (!sharedHandle) return;
  const HANDLE handle = sharedHandle;
  // Cleared before the close is tried: from here on the handle belongs to the closure, and a
  // second call cannot close it again.
  sharedHandle = nullptr;
  kept_.attempt("CloseHandle", [handle] { return CloseHandle(handle) != FALSE; });
}

// ---- helpers -----------------------------------------------------------------------------------

bool EGLStreamInteropResource::CheckExtensions() {
  if (display == EGL_NO_DISPLAY) return false;
  // The result may be null; hasExtensionName then answers false for each name and the set-up is
  // refused.
  const char* extensions = egl.eglQueryString(display, EGL_EXTENSIONS);
  // Whole names: "EGL_KHR_stream" is a prefix of the consumer extensions' names.
  auto has = [extensions](const char* name) { return hasExtensionName(extensions, name); };
  // TakeAngleDevice relies on this one to get from the display to its device.
  if (!has("EGL_EXT_device_query")) {
    LOGFMTE("not support EGL_EXT_device_query - this: %p", static_cast<void*>(this));
    return false;
  }
  if (!has("EGL_KHR_stream")) {
    LOGFMTE("not support EGL_KHR_stream - this: %p", static_cast<void*>(this));
    return false;
  }
  // The three parts of the stream path: a GL texture as consumer, its form with separate luma and
  // chroma planes, and the producer that takes NV12 textures.
  if (!has("EGL_KHR_stream_consumer_gltexture") || !has("EGL_NV_stream_consumer_gltexture_yuv") ||
      !has("EGL_ANGLE_stream_producer_d3d_texture_nv12")) {
    LOGFMTE("not support stream - this: %p", static_cast<void*>(this));
    return false;
  }
  return true;
}

// Puts the extension line in front of the shader body, because GLSL wants such directives before
// any other code. `described` picks the body with uniforms.
std::string EGLStreamInteropResource::fragmentShaderSource(QOpenGLContext* context, bool described) {
  // ANGLE declares samplerExternalOES for stream consumers through the NV extension; a GL without it
  // but with OES_EGL_image_external declares the same sampler type, so the body is the same.
  const char* extension = "GL_NV_EGL_stream_consumer_external";
  // The name changes only if the first extension is missing and the second is there. With neither,
  // or without a context, the first stays, and the "require" makes the compile fail with a message
  // in the log.
  if (context && !context->hasExtension(extension) && context->hasExtension("GL_OES_EGL_image_external"))
    extension = "GL_OES_EGL_image_external";
  return std::string("#extension ") + extension + " : require\n" +
         (described ? kDescribedFragmentShaderBody : kFragmentShaderBody);
}


// Goes from the device to its DXGI device, adapter and description. The device must not be null.
// *luid is written on success only.
bool EGLStreamInteropResource::GetAdapterLuid(ID3D11Device* device, LUID* luid) {
  ComPtr<IDXGIDevice> dxgiDevice;
  HRESULT hr = device->QueryInterface(__uuidof(IDXGIDevice), reinterpret_cast<void**>(dxgiDevice.GetAddressOf()));
  if (FAILED(hr)) {
    LOGFMTE("get IDXGIDevice failed - hr: 0x%x", unsigned(hr));
    return false;
  }
  ComPtr<IDXGIAdapter> adapter;
  hr = dxgiDevice->GetAdapter(adapter.GetAddressOf());
  if (FAILED(hr)) {
    LOGFMTE("GetAdapter failed - hr: 0x%x", unsigned(hr));
    return false;
  }
  ComPtr<IDXGIAdapter1> adapter1;
  DXGI_ADAPTER_DESC1 desc;
  hr = adapter.As(&adapter1);
  if (SUCCEEDED(hr)) hr = adapter1->GetDesc1(&desc);
  if (FAILED(hr)) {
    LOGFMTE("GetDesc1 failed - hr: 0x%x", unsigned(hr));
    return false;
  }
  // A zero LUID identifies no adapter. Were it let through, two devices that both report zero
  // would pass for neighbours on one adapter, and the sharing path would be chosen wrongly.
  if (desc.AdapterLuid.LowPart == 0 && desc.AdapterLuid.HighPart == 0) {
    LOGFMTE("invalid luid - desc: %ls, high: %x, low: %x", desc.Description, unsigned(desc.AdapterLuid.HighPart),
            unsigned(desc.AdapterLuid.LowPart));
    return false;
  }
  *luid = desc.AdapterLuid;
  return true;
}

bool EGLStreamInteropResource::CreateOESTexture(int n, GLuint* textures) {
  if (n < 1 || !textures) {
    LOGFMTE("invalid parameter - this: %p, n: %d, textures: %p", static_cast<void*>(this), n,
            static_cast<void*>(textures));
    return false;
  }
  // The names are made through gl_, so a failure further down needs no clean-up here: the Release
  // that follows a failed set-up deletes them.
  const bool made = gl_.genTextures(n, textures);
  // The error check comes first so that the error is read, and cleared, even when no names were
  // made.
  if (!CheckGLError("glGenTextures", __LINE__, true) || !made) return false;
  for (int i = 0; i < n; ++i) {
    ScopedActiveTexture unit(GL_TEXTURE0 + GLenum(i));
    ScopedTextureBinder bind(GL_TEXTURE_EXTERNAL_OES, textures[i]);
    // Just the magnifying filter is set: external textures start with linear minifying and clamped
    // edges, unlike ordinary ones.
    glFunctions->glTexParameteri(GL_TEXTURE_EXTERNAL_OES, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  }
  return CheckGLError("CreateOESTexture", __LINE__, true);
}

// Returns 0 for a size below 1 or when no name could be made, which CreateDrawing turns into a
// failed set-up.
GLuint EGLStreamInteropResource::CreateTexture(int w, int h) {
  if (w < 1 || h < 1) {
    LOGFMTE("invalid parameter - this: %p, w: %d, h: %d", static_cast<void*>(this), w, h);
    return 0;
  }
  const GLuint texture = gl_.genTexture();
  if (!texture) return 0;
  ScopedTextureBinder bind(GL_TEXTURE_2D, texture);
  // Null data allocates the storage without filling it; DrawFrame writes the content.
  glFunctions->glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
  glFunctions->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glFunctions->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  glFunctions->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  // Needed, not a matter of taste: the default minifying filter expects mipmaps, and with a single
  // level the texture would be incomplete and sample as black.
  glFunctions->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  return texture;
}

// Makes the framebuffer through which DrawFrame writes into the texture. The texture has to exist
// with its storage, so CreateTexture runs before it.
GLuint EGLStreamInteropResource::CreateFrameBuffer(GLuint texture, int w, int h) {
  if (texture == 0 || w < 1 || h < 1) {
    LOGFMTE("invalid parameter - this: %p, texture: %d, w: %d, h: %d", static_cast<void*>(this), int(texture), w,
            h);
    return 0;
  }
  const GLuint fbo = gl_.genFramebuffer();
  if (!fbo) return 0;
  ScopedFramebufferBinder bind(fbo);
  glFunctions->glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
  const GLenum status = glFunctions->glCheckFramebufferStatus(GL_FRAMEBUFFER);
  if (status != GL_FRAMEBUFFER_COMPLETE) {
    LOGFMTE("glCheckFramebufferStatus failed - this: %p, status: %x", static_cast<void*>(this), unsigned(status));
    // Deleted at once rather than at Release, so that 0 is returned with nothing left behind.
    gl_.deleteFramebuffer(fbo);
    return 0;
  }
  return fbo;
}

// Builds on first use, so streams without a colour description do not pay for the second program.
// The result points to a member and holds until the next Release.
const EGLStreamInteropResource::DescribedProgram* EGLStreamInteropResource::describedProgram() {
  if (!described.id && !described.failed) {
    // Made once per set-up; one that does not build (it has said why) leaves such frames to the
    // fixed conversion rather than to no picture.
    described.id = CompileProgram(kVertexShader, fragmentShaderSource(glContext, true).c_str());
    // Remembered so that a program that does not build is not compiled again for each frame.
    described.failed = !described.id;
    if (described.id) {
      QOpenGLFunctions* f = glFunctions;
      described.y = f->glGetUniformLocation(described.id, "y");
      described.uv = f->glGetUniformLocation(described.id, "uv");
      described.coef = f->glGetUniformLocation(described.id, "yuvCoef");
      described.coefB = f->glGetUniformLocation(described.id, "yuvCoefB");
      described.bias = f->glGetUniformLocation(described.id, "yuvBias");
      described.position = f->glGetAttribLocation(described.id, "position");
      described.texcoord = f->glGetAttribLocation(described.id, "texcoord");
    }
  }
  return described.id ? &described : nullptr;
}

// Returns a shader that the caller must delete, or 0 after logging the compiler's message.
GLuint EGLStreamInteropResource::CompileShader(GLenum type, const char* source) {
  QOpenGLFunctions* f = glFunctions;
  GLuint shader = f->glCreateShader(type);
  f->glShaderSource(shader, 1, &source, nullptr);
  f->glCompileShader(shader);
  GLint status = 0;
  f->glGetShaderiv(shader, GL_COMPILE_STATUS, &status);
  if (status) return shader;
  GLint length = 0;
  f->glGetShaderiv(shader, GL_INFO_LOG_LENGTH, &length);
  // The length counts the terminating zero, so 1 means an empty message and the shorter log line
  // is used.
  if (length > 1) {
    std::string info(size_t(length), '\0');
    f->glGetShaderInfoLog(shader, length, nullptr, &info[0]);
    LOGFMTE("CompileShader failed - this: %p, type: %d, status: %d, info: %s", static_cast<void*>(this), int(type),
            int(status), info.c_str());
  } else {
    LOGFMTE("CompileShader failed - this: %p, type: %d, status: %d", static_cast<void*>(this), int(type), int(status));
  }
  f->glDeleteShader(shader);
  return 0;
}

// Compiles both stages before it tests either, so that the log shows the errors of both. The
// program comes from gl_ and is deleted with the other names at Release; the shaders are managed
// by hand, so each early return deletes those it has.
GLuint EGLStreamInteropResource::CompileProgram(const char* vertex, const char* fragment) {
  QOpenGLFunctions* f = glFunctions;
  const GLuint vs = CompileShader(GL_VERTEX_SHADER, vertex);
  const GLuint fs = CompileShader(GL_FRAGMENT_SHADER, fragment);
  if (!vs || !fs) {
    if (vs) f->glDeleteShader(vs);
    if (fs) f->glDeleteShader(fs);
    return 0;
  }
  const GLuint p = gl_.createProgram();
  if (!p) {
    f->glDeleteShader(vs);
    f->glDeleteShader(fs);
    return 0;
  }
  f->glAttachShader(p, vs);
  f->glAttachShader(p, fs);
  // Flagged for deletion: they go with the program.
  f->glDeleteShader(vs);
  f->glDeleteShader(fs);
  f->glLinkProgram(p);
  if (!CheckGLError("CompileProgram", __LINE__, false)) {
    gl_.deleteProgram(p);
    return 0;
  }
  GLint status = 0;
  // Linking can fail though both shaders compiled, for example when their varyings do not agree,
  // so its status is asked for separately.
  f->glGetProgramiv(p, GL_LINK_STATUS, &status);
  if (status) return p;
  GLint length = 0;
  f->glGetProgramiv(p, GL_INFO_LOG_LENGTH, &length);
  if (length > 1) {
    std::string info(size_t(length), '\0');
    f->glGetProgramInfoLog(p, length, nullptr, &info[0]);
    LOGFMTE("CompileProgram failed - this: %p, status: %d, info: %s", static_cast<void*>(this), int(status),
            info.c_str());
  } else {
    LOGFMTE("CompileProgram failed - this: %p, status: %d", static_cast<void*>(this), int(status));
  }
  gl_.deleteProgram(p);
  return 0;
}

// Reading the error also resets it, so each call covers what happened on this thread since the
// last one. Without the entry point it reports success, and RequireEntryPoints is what catches
// that case.
bool EGLStreamInteropResource::CheckEGLError(const char* where, int line) {
  const EGLint error = egl.eglGetError ? egl.eglGetError() : EGL_SUCCESS;
  if (error == EGL_SUCCESS) return true;
  LOGFMTE("this: %p, info: [%s, %d], error: %x", static_cast<void*>(this), where, line, unsigned(error));
  return false;
}

// True when no error was pending. One call takes one error flag. With `log` false it serves to
// clear an older error quietly before a step of our own.
bool EGLStreamInteropResource::CheckGLError(const char* where, int line, bool log) {
  const GLenum error = glFunctions->glGetError();
  if (error == GL_NO_ERROR) return true;
  if (log) LOGFMTE("this: %p, info: [%s, %d], error: %x", static_cast<void*>(this), where, line, unsigned(error));
  return false;
}

// Runs after RequireEntryPoints, since it calls eglQueryString untested, and before
// CheckExtensions, so the lists are in the log even when that check refuses the display.
void EGLStreamInteropResource::LogContextInfo() {
  QOpenGLContext* context = glContext.data();
  QOpenGLFunctions* f = glFunctions;
  if (!context || !f) return;
  const QSurfaceFormat format = context->format();
  QStringList extensions;
  for (const QByteArray& e : context->extensions()) extensions << QString::fromLatin1(e);
  LOGFMTI("opengles: %d, valid: %d", int(context->isOpenGLES()), int(context->isValid()));
  LOGFMTI("OpenGL version: %d.%d, profile: %d", format.majorVersion(), format.minorVersion(), int(format.profile()));
  LOGFMTI("context extensions: %s", extensions.join(QLatin1Char(' ')).toLatin1().constData());
  LOGFMTI("GL_VERSION: %s", orEmpty(glString(f, GL_VERSION)));
  LOGFMTI("GL_VENDOR: %s", orEmpty(glString(f, GL_VENDOR)));
  LOGFMTI("GL_RENDERER: %s", orEmpty(glString(f, GL_RENDERER)));
  LOGFMTI("GL_SHADING_LANGUAGE_VERSION: %s", orEmpty(glString(f, GL_SHADING_LANGUAGE_VERSION)));
  LOGFMTI("GL_EXTENSIONS: %s", orEmpty(glString(f, GL_EXTENSIONS)));
  LOGFMTI("EGL_CLIENT_APIS: %s", orEmpty(egl.eglQueryString(display, EGL_CLIENT_APIS)));
  LOGFMTI("EGL_VERSION: %s", orEmpty(egl.eglQueryString(display, EGL_VERSION)));
  LOGFMTI("EGL_EXTENSIONS: %s", orEmpty(egl.eglQueryString(display, EGL_EXTENSIONS)));
  LOGFMTI("EGL_VENDOR: %s", orEmpty(egl.eglQueryString(display, EGL_VENDOR)));
}

}  // namespace d3d11
