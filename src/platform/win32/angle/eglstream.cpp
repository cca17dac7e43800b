// EGL streams of the ANGLE-like EGL stand-in: "EGL_EXT_device_query" answering with the EGL side's
// own simulated Direct3D 11 device (on the machine's GL adapter), and "EGL_KHR_stream",
// "EGL_KHR_stream_consumer_gltexture", "EGL_NV_stream_consumer_gltexture_yuv",
// "EGL_ANGLE_stream_producer_d3d_texture_nv12" with the calls a consumer of NV12 Direct3D 11
// textures makes.
//
// Pixels cross at acquire: the posted NV12 slice is uploaded into two ordinary GL textures of the
// consumer's context (R8 luma, RG8 chroma; unsized RED/RG on OpenGL ES 2), which are attached to the
// consumer's two external textures through EGLImages (EGL_KHR_gl_texture_2D_image +
// glEGLImageTargetTexture2DOES). Every piece of GL state the upload touches is put back.
//
// Threads: the GL thread of the consumer's context, like ANGLE. The registry is locked because tests
// read it from their own thread; the lock is never held across an EGL or GL call.
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES2/gl2.h>

#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "../sim/profile.h"
#include "../sim/simcore.h"
#include "../sim/validation.h"
#include "anglesim.h"
#include "eglstream_seam.h"

#ifndef EGL_D3D_TEXTURE_SUBRESOURCE_ID_ANGLE
#define EGL_D3D_TEXTURE_SUBRESOURCE_ID_ANGLE 0x33AB
#endif
#ifndef GL_TEXTURE_EXTERNAL_OES
#define GL_TEXTURE_EXTERNAL_OES 0x8D65
#endif
#ifndef GL_TEXTURE_BINDING_EXTERNAL_OES
#define GL_TEXTURE_BINDING_EXTERNAL_OES 0x8D67
#endif
#ifndef GL_R8
#define GL_R8 0x8229
#define GL_RG8 0x822B
#endif
#ifndef GL_RED
#define GL_RED 0x1903
#define GL_RG 0x8227
#endif

using Microsoft::WRL::ComPtr;
using winsim_impl::Device;
using winsim_impl::Texture2D;
using winsim_impl::TextureStorage;

namespace anglesim {
namespace {

// Sets this call's error (EGL_SUCCESS included, as every EGL call does) and returns `result`.
template <class T>
T done(EGLint error, T result) {
  if (error != -1) setError(error);  // -1: a fault of the seam, whose error is set already
  return result;
}

// GL entry points of the consumer's context, through the real EGL.
struct GL {
  void(GL_APIENTRY* GetIntegerv)(GLenum, GLint*) = nullptr;
  void(GL_APIENTRY* ActiveTexture)(GLenum) = nullptr;
  void(GL_APIENTRY* BindTexture)(GLenum, GLuint) = nullptr;
  void(GL_APIENTRY* GenTextures)(GLsizei, GLuint*) = nullptr;
  void(GL_APIENTRY* DeleteTextures)(GLsizei, const GLuint*) = nullptr;
  void(GL_APIENTRY* TexImage2D)(GLenum, GLint, GLint, GLsizei, GLsizei, GLint, GLenum, GLenum, const void*) = nullptr;
  void(GL_APIENTRY* TexSubImage2D)(GLenum, GLint, GLint, GLint, GLsizei, GLsizei, GLenum, GLenum, const void*) = nullptr;
  void(GL_APIENTRY* TexParameteri)(GLenum, GLenum, GLint) = nullptr;
  void(GL_APIENTRY* PixelStorei)(GLenum, GLint) = nullptr;
  const GLubyte*(GL_APIENTRY* GetString)(GLenum) = nullptr;
  void(GL_APIENTRY* EGLImageTargetTexture2DOES)(GLenum, void*) = nullptr;
  void(GL_APIENTRY* BindBuffer)(GLenum, GLuint) = nullptr;
  bool ok = false;
};

const GL& gl() {
  static const GL table = [] {
    GL g;
    auto get = [](auto& slot, const char* name) { slot = reinterpret_cast<std::decay_t<decltype(slot)>>(glProc(name)); };
    get(g.GetIntegerv, "glGetIntegerv");
    get(g.ActiveTexture, "glActiveTexture");
    get(g.BindTexture, "glBindTexture");
    get(g.GenTextures, "glGenTextures");
    get(g.DeleteTextures, "glDeleteTextures");
    get(g.TexImage2D, "glTexImage2D");
    get(g.TexSubImage2D, "glTexSubImage2D");
    get(g.TexParameteri, "glTexParameteri");
    get(g.PixelStorei, "glPixelStorei");
    get(g.GetString, "glGetString");
    get(g.EGLImageTargetTexture2DOES, "glEGLImageTargetTexture2DOES");
    get(g.BindBuffer, "glBindBuffer");
    g.ok = g.GetIntegerv && g.ActiveTexture && g.BindTexture && g.GenTextures && g.DeleteTextures && g.TexImage2D &&
           g.TexSubImage2D && g.TexParameteri && g.PixelStorei && g.GetString && g.EGLImageTargetTexture2DOES;
    return g;
  }();
  return table;
}

// Puts back what an upload changes: the active unit, the 2D and external bindings of the units it
// touches, the unpack alignment and (OpenGL ES 3) the unpack buffer, which it unbinds so that its
// pixels are read from memory.
class SavedTextureState {
 public:
  SavedTextureState(const GL& g, bool es3) : g_(g) {
    g_.GetIntegerv(GL_ACTIVE_TEXTURE, &active_);
    g_.GetIntegerv(GL_UNPACK_ALIGNMENT, &alignment_);
    if (es3 && g_.BindBuffer) {
      g_.GetIntegerv(kUnpackBufferBinding, &unpackBuffer_);
      if (unpackBuffer_) g_.BindBuffer(kUnpackBuffer, 0);
    }
  }
  // Records unit's 2D and external bindings (once per unit) and makes it active.
  void use(GLenum unit) {
    g_.ActiveTexture(unit);
    if (units_.insert(unit).second) {
      Binding b{unit, 0, 0};
      g_.GetIntegerv(GL_TEXTURE_BINDING_2D, &b.texture2D);
      g_.GetIntegerv(GL_TEXTURE_BINDING_EXTERNAL_OES, &b.external);
      saved_.push_back(b);
    }
  }
  ~SavedTextureState() {
    for (const Binding& b : saved_) {
      g_.ActiveTexture(b.unit);
      g_.BindTexture(GL_TEXTURE_2D, GLuint(b.texture2D));
      g_.BindTexture(GL_TEXTURE_EXTERNAL_OES, GLuint(b.external));
    }
    g_.ActiveTexture(GLenum(active_));
    g_.PixelStorei(GL_UNPACK_ALIGNMENT, alignment_);
    if (unpackBuffer_) g_.BindBuffer(kUnpackBuffer, GLuint(unpackBuffer_));
  }

 private:
  struct Binding {
    GLenum unit;
    GLint texture2D;
    GLint external;
  };
  static constexpr GLenum kUnpackBuffer = 0x88EC;
  static constexpr GLenum kUnpackBufferBinding = 0x88EF;
  const GL& g_;
  GLint active_ = GL_TEXTURE0;
  GLint alignment_ = 4;
  GLint unpackBuffer_ = 0;
  std::set<GLenum> units_;
  std::vector<Binding> saved_;
};

struct Stream {
  EGLDisplay display = EGL_NO_DISPLAY;
  EGLint state = EGL_STREAM_STATE_CREATED_KHR;
  // Consumer: the external textures bound to the units named at connection, in its context.
  EGLContext context = EGL_NO_CONTEXT;
  GLuint external[2] = {0, 0};
  // What the producer posted last, still to be acquired.
  ComPtr<ID3D11Texture2D> posted;
  UINT postedSubresource = 0;
  // Upload textures of the consumer's context and their EGLImages, made for one frame size.
  GLuint planes[2] = {0, 0};
  EGLImage images[2] = {EGL_NO_IMAGE, EGL_NO_IMAGE};
  UINT planeWidth = 0, planeHeight = 0;
  std::vector<uint8_t> scratch;
};

struct Registry {
  std::mutex mutex;  // guards: everything below (tests inspect from their own thread)
  std::set<Stream*> streams;
  std::vector<seam::StreamPost> posts;
  ID3D11Device* device = nullptr;  // the EGL side's own device: one reference, kept for the process
};

Registry& registry() {
  static Registry* r = new Registry;  // never destroyed: streams may die during static destruction
  return *r;
}

const char* const kExtensions[] = {"EGL_EXT_device_query", "EGL_KHR_stream", "EGL_KHR_stream_consumer_gltexture",
                                   "EGL_NV_stream_consumer_gltexture_yuv",
                                   "EGL_ANGLE_stream_producer_d3d_texture_nv12"};

// The one EGL device of the stand-in; its handle is this marker's address.
int g_eglDevice;
EGLDeviceEXT eglDevice() { return reinterpret_cast<EGLDeviceEXT>(&g_eglDevice); }

// ANGLE's device runs on the adapter the machine gives the GL side (winsim_impl::glAdapterDesc):
// the decoders' adapter on a desktop, the other one on a hybrid laptop. The device lives for the
// process while tests change the machine, so it is put on the current GL adapter whenever it is
// handed out.
ID3D11Device* displayDevice() {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  if (!r.device)
    D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, nullptr, 0, D3D11_SDK_VERSION, &r.device,
                      nullptr, nullptr);
  if (auto* d = dynamic_cast<Device*>(r.device)) {
    const winsim::AdapterDesc gl = winsim_impl::glAdapterDesc();
    std::lock_guard<std::mutex> stateLock(d->state()->mutex);
    d->state()->adapter = gl;
  }
  return r.device;
}

Stream* findStream(EGLStreamKHR handle) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  auto* s = static_cast<Stream*>(handle);
  return r.streams.count(s) ? s : nullptr;
}

// The system EGL's entries the streams use.
struct SystemEGL {
  PFNEGLCREATEIMAGEPROC createImage = systemEntry<PFNEGLCREATEIMAGEPROC>("eglCreateImage");
  PFNEGLDESTROYIMAGEPROC destroyImage = systemEntry<PFNEGLDESTROYIMAGEPROC>("eglDestroyImage");
  PFNEGLGETCURRENTCONTEXTPROC currentContext = systemEntry<PFNEGLGETCURRENTCONTEXTPROC>("eglGetCurrentContext");
};
const SystemEGL& sys() {
  static const SystemEGL s;
  return s;
}
EGLContext currentContext() { return sys().currentContext ? sys().currentContext() : EGL_NO_CONTEXT; }

// Common checks of a stream call after its fault: the extension, the display, the stream. A fault
// the seam made due has set the error already (kFaulted).
constexpr EGLint kFaulted = -1;
EGLint check(const char* call, const char* extension, EGLDisplay dpy, EGLStreamKHR handle, Stream** stream) {
  if (failing(call)) return kFaulted;
  if (!extensionEnabled(extension)) return EGL_BAD_ACCESS;
  if (dpy == EGL_NO_DISPLAY) return EGL_BAD_DISPLAY;
  if (stream) {
    *stream = findStream(handle);
    if (!*stream || (*stream)->display != dpy) return EGL_BAD_STREAM_KHR;
  }
  return EGL_SUCCESS;
}

void dropUploads(Stream& s) {
  for (EGLImage& image : s.images) {
    if (image != EGL_NO_IMAGE && sys().destroyImage) sys().destroyImage(s.display, image);
    image = EGL_NO_IMAGE;
  }
  // GL names belong to the consumer's context: deleted there, now or when it is next current.
  deleteTexturesOf(s.context, s.planes, 2);
  s.planes[0] = s.planes[1] = 0;
  s.planeWidth = s.planeHeight = 0;
}

// Uploads the posted slice into the consumer's external textures.
EGLint uploadPosted(Stream& s) {
  const GL& g = gl();
  if (!g.ok) return EGL_BAD_ACCESS;
  if (currentContext() != s.context || !sys().createImage) return EGL_BAD_CONTEXT;
  auto* tex = dynamic_cast<Texture2D*>(s.posted.Get());
  if (!tex) return EGL_BAD_PARAMETER;
  const winsim_impl::GpuRead read;  // the consumer samples the slice as the devices' finished work left it
  const TextureStorage& storage = *tex->storage();
  const UINT w = storage.desc.Width, h = storage.desc.Height;
  const char* version = reinterpret_cast<const char*>(g.GetString(GL_VERSION));
  // Sized one- and two-channel formats from OpenGL ES 3; ES 2 has them unsized (EXT_texture_rg).
  const bool es3 = version && std::strncmp(version, "OpenGL ES 2", 11) != 0;
  SavedTextureState saved(g, es3);
  saved.use(GL_TEXTURE0);
  g.PixelStorei(GL_UNPACK_ALIGNMENT, 1);
  if (s.planeWidth != w || s.planeHeight != h) {
    dropUploads(s);
    g.GenTextures(2, s.planes);
    for (int p = 0; p < 2; ++p) {
      const UINT pw = p ? w / 2 : w, ph = p ? h / 2 : h;
      g.BindTexture(GL_TEXTURE_2D, s.planes[p]);
      g.TexImage2D(GL_TEXTURE_2D, 0, p ? (es3 ? GL_RG8 : GL_RG) : (es3 ? GL_R8 : GL_RED), GLsizei(pw), GLsizei(ph), 0,
                   p ? GL_RG : GL_RED, GL_UNSIGNED_BYTE, nullptr);
      g.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
      g.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
      s.images[p] = sys().createImage(s.display, s.context, EGL_GL_TEXTURE_2D,
                                   reinterpret_cast<EGLClientBuffer>(uintptr_t(s.planes[p])), nullptr);
      if (s.images[p] == EGL_NO_IMAGE) {
        dropUploads(s);
        return EGL_BAD_ALLOC;
      }
    }
    s.planeWidth = w;
    s.planeHeight = h;
  }
  // Rows of the slice go up tightly packed; the D3D memory has the driver's row pitch.
  const uint8_t* slice = storage.bytes.data() + size_t(s.postedSubresource) * storage.slicePitch;
  for (int p = 0; p < 2; ++p) {
    const UINT rows = p ? h / 2 : h;
    const UINT rowBytes = w;  // luma: w bytes; chroma: w / 2 pairs
    const uint8_t* src = slice + (p ? size_t(storage.rowPitch) * h : 0);
    s.scratch.resize(size_t(rowBytes) * rows);
    for (UINT y = 0; y < rows; ++y)
      std::memcpy(&s.scratch[size_t(y) * rowBytes], src + size_t(y) * storage.rowPitch, rowBytes);
    g.BindTexture(GL_TEXTURE_2D, s.planes[p]);
    g.TexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, GLsizei(p ? w / 2 : w), GLsizei(rows), p ? GL_RG : GL_RED,
                    GL_UNSIGNED_BYTE, s.scratch.data());
  }
  for (int p = 0; p < 2; ++p) {
    saved.use(GL_TEXTURE0 + GLenum(p));
    g.BindTexture(GL_TEXTURE_EXTERNAL_OES, s.external[p]);
    g.EGLImageTargetTexture2DOES(GL_TEXTURE_EXTERNAL_OES, s.images[p]);
  }
  return EGL_SUCCESS;
}

// ---- EGL_EXT_device_query --------------------------------------------------------------------

EGLBoolean EGLAPIENTRY queryDisplayAttrib(EGLDisplay dpy, EGLint attribute, EGLAttrib* value) {
  if (EGLint e = check("eglQueryDisplayAttribEXT", "EGL_EXT_device_query", dpy, nullptr, nullptr); e != EGL_SUCCESS)
    return done(e, EGLBoolean(EGL_FALSE));
  if (!value) return done(EGL_BAD_PARAMETER, EGLBoolean(EGL_FALSE));
  if (attribute != EGL_DEVICE_EXT) return done(EGL_BAD_ATTRIBUTE, EGLBoolean(EGL_FALSE));
  *value = reinterpret_cast<EGLAttrib>(eglDevice());
  return done(EGL_SUCCESS, EGLBoolean(EGL_TRUE));
}

EGLBoolean EGLAPIENTRY queryDeviceAttrib(EGLDeviceEXT device, EGLint attribute, EGLAttrib* value) {
  if (failing("eglQueryDeviceAttribEXT")) return EGL_FALSE;
  if (!extensionEnabled("EGL_EXT_device_query")) return done(EGL_BAD_ACCESS, EGLBoolean(EGL_FALSE));
  if (device != eglDevice()) return done(EGL_BAD_DEVICE_EXT, EGLBoolean(EGL_FALSE));
  if (!value) return done(EGL_BAD_PARAMETER, EGLBoolean(EGL_FALSE));
  if (attribute != EGL_D3D11_DEVICE_ANGLE) return done(EGL_BAD_ATTRIBUTE, EGLBoolean(EGL_FALSE));
  // Like ANGLE: the device itself, without a reference for the caller.
  *value = reinterpret_cast<EGLAttrib>(displayDevice());
  return done(EGL_SUCCESS, EGLBoolean(EGL_TRUE));
}

// ---- EGL_KHR_stream --------------------------------------------------------------------------

EGLStreamKHR EGLAPIENTRY createStream(EGLDisplay dpy, const EGLint* attributes) {
  if (EGLint e = check("eglCreateStreamKHR", "EGL_KHR_stream", dpy, nullptr, nullptr); e != EGL_SUCCESS)
    return done(e, EGL_NO_STREAM_KHR);
  for (const EGLint* a = attributes; a && *a != EGL_NONE; a += 2) {
    if (a[0] != EGL_CONSUMER_LATENCY_USEC_KHR && a[0] != EGL_CONSUMER_ACQUIRE_TIMEOUT_USEC_KHR)
      return done(EGL_BAD_ATTRIBUTE, EGL_NO_STREAM_KHR);
    if (a[1] < 0) return done(EGL_BAD_PARAMETER, EGL_NO_STREAM_KHR);
  }
  auto* s = new Stream;
  s->display = dpy;
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.streams.insert(s);
  return done(EGL_SUCCESS, static_cast<EGLStreamKHR>(s));
}

EGLBoolean EGLAPIENTRY destroyStream(EGLDisplay dpy, EGLStreamKHR handle) {
  Stream* s = nullptr;
  if (EGLint e = check("eglDestroyStreamKHR", "EGL_KHR_stream", dpy, handle, &s); e != EGL_SUCCESS)
    return done(e, EGLBoolean(EGL_FALSE));
  {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.streams.erase(s);
  }
  dropUploads(*s);
  delete s;
  return done(EGL_SUCCESS, EGLBoolean(EGL_TRUE));
}

EGLBoolean EGLAPIENTRY queryStream(EGLDisplay dpy, EGLStreamKHR handle, EGLenum attribute, EGLint* value) {
  Stream* s = nullptr;
  if (EGLint e = check("eglQueryStreamKHR", "EGL_KHR_stream", dpy, handle, &s); e != EGL_SUCCESS)
    return done(e, EGLBoolean(EGL_FALSE));
  if (!value) return done(EGL_BAD_PARAMETER, EGLBoolean(EGL_FALSE));
  switch (attribute) {
    case EGL_STREAM_STATE_KHR:
      *value = s->state;
      break;
    case EGL_CONSUMER_LATENCY_USEC_KHR:
    case EGL_CONSUMER_ACQUIRE_TIMEOUT_USEC_KHR:
      *value = 0;
      break;
    default:
      return done(EGL_BAD_ATTRIBUTE, EGLBoolean(EGL_FALSE));
  }
  return done(EGL_SUCCESS, EGLBoolean(EGL_TRUE));
}

EGLBoolean EGLAPIENTRY acquire(EGLDisplay dpy, EGLStreamKHR handle) {
  Stream* s = nullptr;
  if (EGLint e = check("eglStreamConsumerAcquireKHR", "EGL_KHR_stream_consumer_gltexture", dpy, handle, &s);
      e != EGL_SUCCESS)
    return done(e, EGLBoolean(EGL_FALSE));
  if (s->state != EGL_STREAM_STATE_NEW_FRAME_AVAILABLE_KHR && s->state != EGL_STREAM_STATE_OLD_FRAME_AVAILABLE_KHR)
    return done(EGL_BAD_STATE_KHR, EGLBoolean(EGL_FALSE));
  if (s->posted) {
    if (EGLint e = uploadPosted(*s); e != EGL_SUCCESS) return done(e, EGLBoolean(EGL_FALSE));
    s->posted.Reset();
  }
  s->state = EGL_STREAM_STATE_OLD_FRAME_AVAILABLE_KHR;
  return done(EGL_SUCCESS, EGLBoolean(EGL_TRUE));
}

EGLBoolean EGLAPIENTRY release(EGLDisplay dpy, EGLStreamKHR handle) {
  Stream* s = nullptr;
  if (EGLint e = check("eglStreamConsumerReleaseKHR", "EGL_KHR_stream_consumer_gltexture", dpy, handle, &s);
      e != EGL_SUCCESS)
    return done(e, EGLBoolean(EGL_FALSE));
  if (s->state != EGL_STREAM_STATE_OLD_FRAME_AVAILABLE_KHR && s->state != EGL_STREAM_STATE_NEW_FRAME_AVAILABLE_KHR)
    return done(EGL_BAD_STATE_KHR, EGLBoolean(EGL_FALSE));
  return done(EGL_SUCCESS, EGLBoolean(EGL_TRUE));
}

// ---- EGL_NV_stream_consumer_gltexture_yuv ----------------------------------------------------

EGLBoolean EGLAPIENTRY consumerYuv(EGLDisplay dpy, EGLStreamKHR handle, const EGLAttrib* attributes) {
  Stream* s = nullptr;
  if (EGLint e = check("eglStreamConsumerGLTextureExternalAttribsNV", "EGL_NV_stream_consumer_gltexture_yuv", dpy,
                       handle, &s);
      e != EGL_SUCCESS)
    return done(e, EGLBoolean(EGL_FALSE));
  if (s->state != EGL_STREAM_STATE_CREATED_KHR) return done(EGL_BAD_STATE_KHR, EGLBoolean(EGL_FALSE));
  EGLAttrib type = 0, planes = 0, unit[2] = {-1, -1};
  for (const EGLAttrib* a = attributes; a && *a != EGL_NONE; a += 2) {
    switch (a[0]) {
      case EGL_COLOR_BUFFER_TYPE: type = a[1]; break;
      case EGL_YUV_NUMBER_OF_PLANES_EXT: planes = a[1]; break;
      case EGL_YUV_PLANE0_TEXTURE_UNIT_NV: unit[0] = a[1]; break;
      case EGL_YUV_PLANE1_TEXTURE_UNIT_NV: unit[1] = a[1]; break;
      default: return done(EGL_BAD_ATTRIBUTE, EGLBoolean(EGL_FALSE));
    }
  }
  // Only what the NV12 producer can feed: two planes of a YUV buffer on two texture units.
  if (type != EGL_YUV_BUFFER_EXT || planes != 2 || unit[0] < 0 || unit[1] < 0 || unit[0] == unit[1])
    return done(EGL_BAD_MATCH, EGLBoolean(EGL_FALSE));
  const EGLContext context = currentContext();
  const GL& g = gl();
  if (context == EGL_NO_CONTEXT || !g.ok) return done(EGL_BAD_ACCESS, EGLBoolean(EGL_FALSE));
  GLint active = GL_TEXTURE0;
  g.GetIntegerv(GL_ACTIVE_TEXTURE, &active);
  GLuint bound[2] = {0, 0};
  for (int p = 0; p < 2; ++p) {
    GLint name = 0;
    g.ActiveTexture(GL_TEXTURE0 + GLenum(unit[p]));
    g.GetIntegerv(GL_TEXTURE_BINDING_EXTERNAL_OES, &name);
    bound[p] = GLuint(name);
  }
  g.ActiveTexture(GLenum(active));
  if (!bound[0] || !bound[1]) return done(EGL_BAD_ACCESS, EGLBoolean(EGL_FALSE));
  s->context = context;
  s->external[0] = bound[0];
  s->external[1] = bound[1];
  s->state = EGL_STREAM_STATE_CONNECTING_KHR;
  return done(EGL_SUCCESS, EGLBoolean(EGL_TRUE));
}

// ---- EGL_ANGLE_stream_producer_d3d_texture_nv12 ----------------------------------------------

EGLBoolean EGLAPIENTRY createProducer(EGLDisplay dpy, EGLStreamKHR handle, const EGLAttrib* attributes) {
  Stream* s = nullptr;
  if (EGLint e = check("eglCreateStreamProducerD3DTextureNV12ANGLE", "EGL_ANGLE_stream_producer_d3d_texture_nv12",
                       dpy, handle, &s);
      e != EGL_SUCCESS)
    return done(e, EGLBoolean(EGL_FALSE));
  if (attributes && *attributes != EGL_NONE) return done(EGL_BAD_ATTRIBUTE, EGLBoolean(EGL_FALSE));
  if (s->state != EGL_STREAM_STATE_CONNECTING_KHR) return done(EGL_BAD_STATE_KHR, EGLBoolean(EGL_FALSE));
  s->state = EGL_STREAM_STATE_EMPTY_KHR;
  return done(EGL_SUCCESS, EGLBoolean(EGL_TRUE));
}

EGLBoolean EGLAPIENTRY post(EGLDisplay dpy, EGLStreamKHR handle, void* texture, const EGLAttrib* attributes) {
  Stream* s = nullptr;
  if (EGLint e = check("eglStreamPostD3DTextureNV12ANGLE", "EGL_ANGLE_stream_producer_d3d_texture_nv12", dpy,
                       handle, &s);
      e != EGL_SUCCESS)
    return done(e, EGLBoolean(EGL_FALSE));
  if (s->state == EGL_STREAM_STATE_CREATED_KHR || s->state == EGL_STREAM_STATE_CONNECTING_KHR)
    return done(EGL_BAD_STATE_KHR, EGLBoolean(EGL_FALSE));
  EGLAttrib subresource = 0;
  for (const EGLAttrib* a = attributes; a && *a != EGL_NONE; a += 2) {
    if (a[0] != EGL_D3D_TEXTURE_SUBRESOURCE_ID_ANGLE) return done(EGL_BAD_ATTRIBUTE, EGLBoolean(EGL_FALSE));
    subresource = a[1];
  }
  auto* tex = dynamic_cast<Texture2D*>(static_cast<ID3D11Texture2D*>(texture));
  if (!tex) return done(EGL_BAD_PARAMETER, EGLBoolean(EGL_FALSE));
  const D3D11_TEXTURE2D_DESC& desc = tex->storage()->desc;
  // ANGLE takes only NV12 textures of its own device.
  ComPtr<ID3D11Device> owner;
  tex->GetDevice(owner.GetAddressOf());
  if (owner.Get() != displayDevice() || desc.Format != DXGI_FORMAT_NV12 || subresource < 0 ||
      UINT(subresource) >= desc.ArraySize)
    return done(EGL_BAD_PARAMETER, EGLBoolean(EGL_FALSE));
  // ANGLE samples the planes through shader-resource views, which Direct3D 11 makes only of a
  // texture created with D3D11_BIND_SHADER_RESOURCE.
  if (!(desc.BindFlags & D3D11_BIND_SHADER_RESOURCE)) {
    winsim_impl::reportViolation("EGL", "eglStreamPostD3DTextureNV12ANGLE", "stream-texture-srv-bind",
                                 "the posted texture was created without D3D11_BIND_SHADER_RESOURCE (bind flags " +
                                     std::to_string(desc.BindFlags) + ")");
    return done(EGL_BAD_PARAMETER, EGLBoolean(EGL_FALSE));
  }
  s->posted = static_cast<ID3D11Texture2D*>(tex);
  s->postedSubresource = UINT(subresource);
  s->state = EGL_STREAM_STATE_NEW_FRAME_AVAILABLE_KHR;
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.posts.push_back({tex->storage().get(), int(subresource)});
  winsim_impl::trimRecords(r.posts, winsim_impl::kKeptRecords);
  return done(EGL_SUCCESS, EGLBoolean(EGL_TRUE));
}

void registerAll() {
  for (const char* e : kExtensions) registerDisplayExtension(e);
  auto fn = [](auto f) { return reinterpret_cast<void (*)()>(f); };
  registerProc("EGL_EXT_device_query", "eglQueryDisplayAttribEXT", fn(&queryDisplayAttrib));
  registerProc("EGL_EXT_device_query", "eglQueryDeviceAttribEXT", fn(&queryDeviceAttrib));
  registerProc("EGL_KHR_stream", "eglCreateStreamKHR", fn(&createStream));
  registerProc("EGL_KHR_stream", "eglDestroyStreamKHR", fn(&destroyStream));
  registerProc("EGL_KHR_stream", "eglQueryStreamKHR", fn(&queryStream));
  registerProc("EGL_KHR_stream_consumer_gltexture", "eglStreamConsumerAcquireKHR", fn(&acquire));
  registerProc("EGL_KHR_stream_consumer_gltexture", "eglStreamConsumerReleaseKHR", fn(&release));
  registerProc("EGL_NV_stream_consumer_gltexture_yuv", "eglStreamConsumerGLTextureExternalAttribsNV",
               fn(&consumerYuv));
  registerProc("EGL_ANGLE_stream_producer_d3d_texture_nv12", "eglCreateStreamProducerD3DTextureNV12ANGLE",
               fn(&createProducer));
  registerProc("EGL_ANGLE_stream_producer_d3d_texture_nv12", "eglStreamPostD3DTextureNV12ANGLE", fn(&post));
}

ANGLESIM_REGISTER { registerAll(); };

}  // namespace

namespace seam {

ID3D11Device* streamDevice() { return displayDevice(); }

std::vector<StreamPost> streamPosts() {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  return r.posts;
}

int liveStreams() {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  return int(r.streams.size());
}

void clearStreamPosts() {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.posts.clear();
}

}  // namespace seam
}  // namespace anglesim
