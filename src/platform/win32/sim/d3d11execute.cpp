// Executes draws of a context that has an offscreen render target, on the machine's OpenGL: the
// bound programs (SPIR-V from the HLSL compiler) are turned into GLSL by SPIRV-Cross, the bound
// views' memory becomes GL textures, and the bound state becomes GL state. So tests can look at
// the pixels a Direct3D 11 draw makes.
//
// It uses an EGL context of its own (surfaceless, desktop GL 4.3 core), made current only inside
// each call and the caller's context put back: an EGL one, or a GLX one (let go of first, as one
// thread has one current context).
#define GL_GLEXT_PROTOTYPES 1
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GL/gl.h>
#include <GL/glext.h>
#include <GL/glx.h>
#if OVK_SIM_HLSL
#include <spirv_cross/spirv_cross_c.h>
#endif

#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <tuple>

#include "simcore.h"

namespace winsim_impl {

namespace {

// The executor's GL context, set up once by the constructor. A step that fails returns early and
// leaves ok false, which callers see through Current::ok and report as missing OpenGL. No surface
// is created, since drawing goes to framebuffer objects.
struct EglContext {
  EGLDisplay display = EGL_NO_DISPLAY;
  EGLContext context = EGL_NO_CONTEXT;
  bool ok = false;
  EglContext() {
    auto getPlatformDisplay =
        reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(eglGetProcAddress("eglGetPlatformDisplayEXT"));
    if (getPlatformDisplay) display = getPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
    if (display == EGL_NO_DISPLAY || !eglInitialize(display, nullptr, nullptr)) return;
    if (!eglBindAPI(EGL_OPENGL_API)) return;
    const EGLint configAttribs[] = {EGL_RENDERABLE_TYPE, EGL_OPENGL_BIT, EGL_NONE};
    EGLConfig config;
    EGLint n = 0;
    // A failed or empty choice is not fatal: context creation below then goes without a config.
    if (!eglChooseConfig(display, configAttribs, &config, 1, &n)) n = 0;
    const EGLint attribs[] = {EGL_CONTEXT_MAJOR_VERSION, 4, EGL_CONTEXT_MINOR_VERSION, 3,
                              EGL_CONTEXT_OPENGL_PROFILE_MASK, EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT, EGL_NONE};
    context = eglCreateContext(display, n ? config : EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT, attribs);
    ok = context != EGL_NO_CONTEXT;
  }
};

EglContext& egl() {
  static EglContext* e = new EglContext;  // kept for the process: contexts may run at exit
  return *e;
}

// Makes the executor's context current for a scope and puts the caller's back. One context serves
// every device and thread, so its scopes run one at a time (a context is current on one thread);
// the lock also guards the program cache below.
std::mutex& executorMutex() {
  static std::mutex* m = new std::mutex;  // never destroyed: contexts may run at exit
  return *m;
}

class Current {
 public:
  Current() : lock_(executorMutex()) {
    glxContext_ = glXGetCurrentContext();
    if (glxContext_) {
      glxDisplay_ = glXGetCurrentDisplay();
      glxDraw_ = glXGetCurrentDrawable();
      glxRead_ = glXGetCurrentReadDrawable();
      glXMakeContextCurrent(glxDisplay_, None, None, nullptr);
    }
    api_ = eglQueryAPI();
    display_ = eglGetCurrentDisplay();
    context_ = eglGetCurrentContext();
    draw_ = eglGetCurrentSurface(EGL_DRAW);
    read_ = eglGetCurrentSurface(EGL_READ);
    eglBindAPI(EGL_OPENGL_API);
    ok_ = egl().ok && eglMakeCurrent(egl().display, EGL_NO_SURFACE, EGL_NO_SURFACE, egl().context);
  }
  ~Current() {
    if (context_ != EGL_NO_CONTEXT)
      eglMakeCurrent(display_, draw_, read_, context_);
    else if (ok_)
      eglMakeCurrent(egl().display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    eglBindAPI(api_);
    if (glxContext_) glXMakeContextCurrent(glxDisplay_, glxDraw_, glxRead_, glxContext_);
  }
  bool ok() const { return ok_; }

 private:
  std::lock_guard<std::mutex> lock_;
  EGLenum api_;
  EGLDisplay display_;
  EGLContext context_;
  EGLSurface draw_, read_;
  bool ok_ = false;
  GLXContext glxContext_ = nullptr;
  Display* glxDisplay_ = nullptr;
  GLXDrawable glxDraw_ = 0, glxRead_ = 0;
};

// GLSL 4.3 of one stage's SPIR-V; combined samplers take their texture's binding. `flipY` turns
// the vertex stage's clip space upside down, for targets whose rows are stored top row first.
std::string toGlsl(const std::vector<uint8_t>& code, bool vertex, std::string* error, bool flipY = false) {
#if !OVK_SIM_HLSL
  (void)code;
  (void)vertex;
  (void)flipY;
  if (error) *error = "no shader translator in this build";
  return {};
#else
  spvc_context ctx = nullptr;
  if (spvc_context_create(&ctx) != SPVC_SUCCESS) return {};
  std::string out;
  spvc_parsed_ir ir = nullptr;
  spvc_compiler compiler = nullptr;
  spvc_compiler_options options = nullptr;
  const char* source = nullptr;
  if (spvc_context_parse_spirv(ctx, reinterpret_cast<const SpvId*>(code.data()), code.size() / 4, &ir) ==
          SPVC_SUCCESS &&
      spvc_context_create_compiler(ctx, SPVC_BACKEND_GLSL, ir, SPVC_CAPTURE_MODE_TAKE_OWNERSHIP, &compiler) ==
          SPVC_SUCCESS &&
      spvc_compiler_create_compiler_options(compiler, &options) == SPVC_SUCCESS) {
    spvc_compiler_options_set_uint(options, SPVC_COMPILER_OPTION_GLSL_VERSION, 430);
    spvc_compiler_options_set_bool(options, SPVC_COMPILER_OPTION_GLSL_ES, SPVC_FALSE);
    // Direct3D's clip depth runs 0..1, OpenGL's -1..1.
    if (vertex) spvc_compiler_options_set_bool(options, SPVC_COMPILER_OPTION_FIXUP_DEPTH_CONVENTION, SPVC_TRUE);
    if (vertex && flipY) spvc_compiler_options_set_bool(options, SPVC_COMPILER_OPTION_FLIP_VERTEX_Y, SPVC_TRUE);
    spvc_compiler_install_compiler_options(compiler, options);
    spvc_compiler_build_combined_image_samplers(compiler);
    const spvc_combined_image_sampler* samplers = nullptr;
    size_t count = 0;
    spvc_compiler_get_combined_image_samplers(compiler, &samplers, &count);
    for (size_t i = 0; i < count; ++i) {
      const unsigned binding = spvc_compiler_get_decoration(compiler, samplers[i].image_id, SpvDecorationBinding);
      spvc_compiler_set_decoration(compiler, samplers[i].combined_id, SpvDecorationBinding, binding);
    }
    if (spvc_compiler_compile(compiler, &source) == SPVC_SUCCESS && source) out = source;
  }
  if (out.empty() && error) *error = spvc_context_get_last_error_string(ctx);
  spvc_context_destroy(ctx);
  return out;
#endif
}

// Returns 0 if the driver rejects the source; the shader object is already deleted then, so the
// caller has nothing to clean up.
GLuint compileStage(GLenum type, const std::string& source) {
  GLuint s = glCreateShader(type);
  const char* text = source.c_str();
  glShaderSource(s, 1, &text, nullptr);
  glCompileShader(s);
  GLint ok = 0;
  glGetShaderiv(s, GL_COMPILE_STATUS, &ok);
  if (!ok) {
    glDeleteShader(s);
    return 0;
  }
  return s;
}

GLenum blendFactor(D3D11_BLEND b) {
  switch (b) {
    case D3D11_BLEND_ZERO: return GL_ZERO;
    case D3D11_BLEND_ONE: return GL_ONE;
    case D3D11_BLEND_SRC_COLOR: return GL_SRC_COLOR;
    case D3D11_BLEND_INV_SRC_COLOR: return GL_ONE_MINUS_SRC_COLOR;
    case D3D11_BLEND_SRC_ALPHA: return GL_SRC_ALPHA;
    case D3D11_BLEND_INV_SRC_ALPHA: return GL_ONE_MINUS_SRC_ALPHA;
    case D3D11_BLEND_DEST_ALPHA: return GL_DST_ALPHA;
    case D3D11_BLEND_INV_DEST_ALPHA: return GL_ONE_MINUS_DST_ALPHA;
    default: return GL_ONE;
  }
}

GLenum blendOp(D3D11_BLEND_OP op) {
  switch (op) {
    case D3D11_BLEND_OP_SUBTRACT: return GL_FUNC_SUBTRACT;
    case D3D11_BLEND_OP_REV_SUBTRACT: return GL_FUNC_REVERSE_SUBTRACT;
    case D3D11_BLEND_OP_MIN: return GL_MIN;
    case D3D11_BLEND_OP_MAX: return GL_MAX;
    default: return GL_FUNC_ADD;
  }
}

// Modes without a case of their own, CLAMP among them, repeat the edge texel.
GLint wrap(D3D11_TEXTURE_ADDRESS_MODE m) {
  switch (m) {
    case D3D11_TEXTURE_ADDRESS_WRAP: return GL_REPEAT;
    case D3D11_TEXTURE_ADDRESS_MIRROR: return GL_MIRRORED_REPEAT;
    default: return GL_CLAMP_TO_EDGE;
  }
}

// Textures of the executor's context kept across draws, one per use (a view slot, the target) and
// shape. A draw uploads its views and its target into them: a texture made and deleted per draw
// made the driver allocate and free its storage (megabytes a frame) every time, which fragmented
// the process heap over long runs. The executor's lock is held.
constexpr int kTargetUse = 8;  // after the eight view slots
constexpr size_t kMaxScratchTextures = 64;

std::map<std::tuple<int, GLsizei, GLsizei, GLenum>, GLuint>& scratchTextures() {
  static auto* textures = new std::map<std::tuple<int, GLsizei, GLsizei, GLenum>, GLuint>;  // see Current
  return *textures;
}

// At the start of a draw, while none of its textures is bound: shapes come and go with the
// frames' sizes, so once one more draw (eight views and a target) might pass the limit, all go.
void trimScratchTextures() {
  auto& textures = scratchTextures();
  if (textures.size() + 9 <= kMaxScratchTextures) return;
  for (const auto& t : textures) glDeleteTextures(1, &t.second);
  textures.clear();
}

GLuint scratchTexture(int use, GLsizei w, GLsizei h, GLenum internal, GLenum format, GLenum type, const void* pixels) {
  auto* textures = &scratchTextures();
  const auto key = std::make_tuple(use, w, h, internal);
  auto found = textures->find(key);
  if (found != textures->end()) {
    glBindTexture(GL_TEXTURE_2D, found->second);
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, w, h, format, type, pixels);
    return found->second;
  }
  GLuint id = 0;
  glGenTextures(1, &id);
  glBindTexture(GL_TEXTURE_2D, id);
  glTexImage2D(GL_TEXTURE_2D, 0, GLint(internal), w, h, 0, format, type, pixels);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 0);
  (*textures)[key] = id;
  return id;
}

}  // namespace

// The pipeline's shader-resource views as GL textures (their memory uploaded) on the units of their
// slots, with their samplers.
static void bindViews(const Pipeline& pipe, std::vector<GLuint>* samplers) {
  for (GLuint slot = 0; slot < 8; ++slot) {
    auto* view = dynamic_cast<ShaderResourceView*>(pipe.views[slot].Get());
    if (!view) continue;
    auto* tex = dynamic_cast<Texture2D*>(view->resource());
    if (!tex) continue;
    D3D11_SHADER_RESOURCE_VIEW_DESC vd;
    view->GetDesc(&vd);
    const TextureStorage& s = *tex->storage();
    const bool chroma = s.desc.Format == DXGI_FORMAT_NV12 && vd.Format == DXGI_FORMAT_R8G8_UNORM;
    const GLsizei w = GLsizei(chroma ? s.desc.Width / 2 : s.desc.Width);
    const GLsizei h = GLsizei(chroma ? s.desc.Height / 2 : s.desc.Height);
    // A view of an array starts at its first slice.
    const UINT slice = vd.ViewDimension == D3D11_SRV_DIMENSION_TEXTURE2DARRAY ? vd.Texture2DArray.FirstArraySlice : 0;
    const uint8_t* base =
        s.bytes.data() + size_t(slice) * s.slicePitch + (chroma ? size_t(s.rowPitch) * s.desc.Height : 0);
    GLenum internal = GL_R8, format = GL_RED;
    UINT bpp = 1;
    if (vd.Format == DXGI_FORMAT_R8G8_UNORM) internal = GL_RG8, format = GL_RG, bpp = 2;
    if (vd.Format == DXGI_FORMAT_B8G8R8A8_UNORM) internal = GL_RGBA8, format = GL_BGRA, bpp = 4;
    if (vd.Format == DXGI_FORMAT_R8G8B8A8_UNORM) internal = GL_RGBA8, format = GL_RGBA, bpp = 4;
    glActiveTexture(GL_TEXTURE0 + slot);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, GLint(s.rowPitch / bpp));
    scratchTexture(int(slot), w, h, internal, format, GL_UNSIGNED_BYTE, base);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    if (auto* sampler = dynamic_cast<SamplerState*>(pipe.samplers[slot].Get())) {
      const D3D11_SAMPLER_DESC& sd = sampler->desc();
      GLuint sid;
      glGenSamplers(1, &sid);
      samplers->push_back(sid);
      const GLint filter = sd.Filter == D3D11_FILTER_MIN_MAG_MIP_POINT ? GL_NEAREST : GL_LINEAR;
      glSamplerParameteri(sid, GL_TEXTURE_MIN_FILTER, filter);
      glSamplerParameteri(sid, GL_TEXTURE_MAG_FILTER, filter);
      glSamplerParameteri(sid, GL_TEXTURE_WRAP_S, wrap(sd.AddressU));
      glSamplerParameteri(sid, GL_TEXTURE_WRAP_T, wrap(sd.AddressV));
      glBindSampler(slot, sid);
    }
  }

}

struct RenderTarget {
  int width = 0;
  int height = 0;
  GLuint fbo = 0;
  GLuint color = 0;
  GLuint vao = 0;
  std::string lastError;
  ~RenderTarget() {
    // fbo doubles as the sign that the GL objects exist: setRenderTarget creates all three
    // together. Without them there is no need to make the context current.
    if (!fbo) return;
    Current current;
    if (!current.ok()) return;
    glDeleteFramebuffers(1, &fbo);
    glDeleteTextures(1, &color);
    glDeleteVertexArrays(1, &vao);
  }
};

// Can be called again to resize or clear: the GL objects are made once and reused, while the
// texture gets new memory of the given size each time. Setting a target is what gives execute
// somewhere to draw.
bool Context::setRenderTarget(int w, int h, const float clear[4]) {
  Current current;
  if (!current.ok() || w <= 0 || h <= 0) return false;
  if (!target_) target_ = std::make_shared<RenderTarget>();
  RenderTarget& t = *target_;
  t.width = w;
  t.height = h;
  if (!t.fbo) {
    glGenFramebuffers(1, &t.fbo);
    glGenTextures(1, &t.color);
    glGenVertexArrays(1, &t.vao);
  }
  glBindTexture(GL_TEXTURE_2D, t.color);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
  glBindFramebuffer(GL_FRAMEBUFFER, t.fbo);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, t.color, 0);
  if (glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) return false;
  glViewport(0, 0, w, h);
  glClearColor(clear[0], clear[1], clear[2], clear[3]);
  glClear(GL_COLOR_BUFFER_BIT);
  // Waits until the clear is done before the caller's context is put back.
  glFinish();
  return true;
}

// Returns tightly packed RGBA rows, 4 bytes per pixel, or an empty vector if there is no target or
// no OpenGL. w and h are written just on success.
std::vector<uint8_t> Context::renderTargetPixels(int* w, int* h) {
  std::vector<uint8_t> rows;
  if (!target_) return rows;
  Current current;
  if (!current.ok()) return rows;
  const RenderTarget& t = *target_;
  rows.resize(size_t(t.width) * t.height * 4);
  std::vector<uint8_t> glRows(rows.size());
  glBindFramebuffer(GL_FRAMEBUFFER, t.fbo);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadPixels(0, 0, t.width, t.height, GL_RGBA, GL_UNSIGNED_BYTE, glRows.data());
  // OpenGL's rows run bottom up; Direct3D's render target starts at the top.
  for (int y = 0; y < t.height; ++y)
    std::memcpy(&rows[size_t(y) * t.width * 4], &glRows[size_t(t.height - 1 - y) * t.width * 4], size_t(t.width) * 4);
  if (w) *w = t.width;
  if (h) *h = t.height;
  return rows;
}

std::string Context::executionError() const { return target_ ? target_->lastError : std::string(); }

void Context::execute(UINT indexCount, UINT startIndex, INT baseVertex) {
  RenderTarget& t = *target_;
  auto* vs = dynamic_cast<VertexShader*>(pipe_.vs.Get());
  auto* ps = dynamic_cast<PixelShader*>(pipe_.ps.Get());
  auto* layout = dynamic_cast<InputLayout*>(pipe_.layout.Get());
  auto* vb = dynamic_cast<Buffer*>(pipe_.vertexBuffer.Get());
  auto* ib = dynamic_cast<Buffer*>(pipe_.indexBuffer.Get());
  if (!vs || !ps || !layout || !vb || !ib) {
    t.lastError = "incomplete pipeline";
    return;
  }
  Current current;
  if (!current.ok()) {
    t.lastError = "no OpenGL";
    return;
  }
  trimScratchTextures();
  std::string error;
  const std::string vsGlsl = toGlsl(vs->code(), true, &error);
  const std::string psGlsl = toGlsl(ps->code(), false, &error);
  GLuint vsId = vsGlsl.empty() ? 0 : compileStage(GL_VERTEX_SHADER, vsGlsl);
  GLuint psId = psGlsl.empty() ? 0 : compileStage(GL_FRAGMENT_SHADER, psGlsl);
  if (!vsId || !psId) {
    t.lastError = "translation failed: " + error + "\n" + vsGlsl + "\n" + psGlsl;
    if (vsId) glDeleteShader(vsId);
    if (psId) glDeleteShader(psId);
    return;
  }
  GLuint program = glCreateProgram();
  glAttachShader(program, vsId);
  glAttachShader(program, psId);
  glLinkProgram(program);
  glDeleteShader(vsId);
  glDeleteShader(psId);
  GLint linked = 0;
  glGetProgramiv(program, GL_LINK_STATUS, &linked);
  if (!linked) {
    t.lastError = "link failed";
    glDeleteProgram(program);
    return;
  }

  glBindFramebuffer(GL_FRAMEBUFFER, t.fbo);
  glViewport(0, 0, t.width, t.height);
  glUseProgram(program);
  glBindVertexArray(t.vao);

  GLuint buffers[4];
  glGenBuffers(4, buffers);
  glBindBuffer(GL_ARRAY_BUFFER, buffers[0]);
  glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(vb->bytes().size()), vb->bytes().data(), GL_STREAM_DRAW);
  // The input layout's elements feed the vertex program's inputs in the order it declares them.
  GLuint location = 0;
  for (const winsim::InputElement& e : layout->elements()) {
    const GLint comps = GLint(bytesPerTexel(e.format) / 4);
    glEnableVertexAttribArray(location);
    glVertexAttribPointer(location, comps, GL_FLOAT, GL_FALSE, GLsizei(pipe_.vertexStride),
                          reinterpret_cast<const void*>(uintptr_t(pipe_.vertexOffset + e.offset)));
    ++location;
  }
  glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, buffers[1]);
  glBufferData(GL_ELEMENT_ARRAY_BUFFER, GLsizeiptr(ib->bytes().size()), ib->bytes().data(), GL_STREAM_DRAW);
  // One constant buffer slot (b0), shared by both stages as the pipelines here bind it.
  if (auto* cb = dynamic_cast<Buffer*>(pipe_.vsConstants.Get())) {
    glBindBuffer(GL_UNIFORM_BUFFER, buffers[2]);
    glBufferData(GL_UNIFORM_BUFFER, GLsizeiptr(cb->bytes().size()), cb->bytes().data(), GL_STREAM_DRAW);
    glBindBufferBase(GL_UNIFORM_BUFFER, 0, buffers[2]);
  }
  // The pixel stage's second slot (b1), a uniform block of its own.
  if (auto* cb = dynamic_cast<Buffer*>(pipe_.psConstants1.Get())) {
    glBindBuffer(GL_UNIFORM_BUFFER, buffers[3]);
    glBufferData(GL_UNIFORM_BUFFER, GLsizeiptr(cb->bytes().size()), cb->bytes().data(), GL_STREAM_DRAW);
    glBindBufferBase(GL_UNIFORM_BUFFER, 1, buffers[3]);
  }

  std::vector<GLuint> samplers;
  bindViews(pipe_, &samplers);

  const auto* blend = dynamic_cast<BlendState*>(pipe_.blend.Get());
  if (blend && blend->desc().RenderTarget[0].BlendEnable) {
    const D3D11_RENDER_TARGET_BLEND_DESC& rt = blend->desc().RenderTarget[0];
    glEnable(GL_BLEND);
    glBlendFuncSeparate(blendFactor(rt.SrcBlend), blendFactor(rt.DestBlend), blendFactor(rt.SrcBlendAlpha),
                        blendFactor(rt.DestBlendAlpha));
    glBlendEquationSeparate(blendOp(rt.BlendOp), blendOp(rt.BlendOpAlpha));
  } else {
    glDisable(GL_BLEND);
  }
  glDisable(GL_DEPTH_TEST);
  glDisable(GL_CULL_FACE);  // Direct3D's default culls back faces of its clockwise winding; the quad is drawn either way here
  const GLenum indexType = pipe_.indexFormat == DXGI_FORMAT_R32_UINT ? GL_UNSIGNED_INT : GL_UNSIGNED_SHORT;
  const size_t indexSize = indexType == GL_UNSIGNED_INT ? 4 : 2;
  glDrawElementsBaseVertex(GL_TRIANGLES, GLsizei(indexCount), indexType,
                           reinterpret_cast<const void*>(uintptr_t(pipe_.indexOffset + startIndex * indexSize)),
                           baseVertex);
  glFinish();
  const GLenum glError = glGetError();
  t.lastError = glError == GL_NO_ERROR ? std::string() : "GL error " + std::to_string(glError);

  for (GLuint i = 0; i < location; ++i) glDisableVertexAttribArray(i);
  for (GLuint slot = 0; slot < 8; ++slot) glBindSampler(slot, 0);
  glDeleteSamplers(GLsizei(samplers.size()), samplers.data());
  glActiveTexture(GL_TEXTURE0);
  glDeleteBuffers(4, buffers);
  glUseProgram(0);
  glDeleteProgram(program);
}

namespace {

struct TargetFormat {
  GLint internalFormat;
  GLenum format;
  GLenum type;
};

bool targetFormat(DXGI_FORMAT f, TargetFormat* out) {
  switch (f) {
    case DXGI_FORMAT_R8_UNORM: *out = {GL_R8, GL_RED, GL_UNSIGNED_BYTE}; return true;
    case DXGI_FORMAT_R8G8_UNORM: *out = {GL_RG8, GL_RG, GL_UNSIGNED_BYTE}; return true;
    case DXGI_FORMAT_R16_UNORM: *out = {GL_R16, GL_RED, GL_UNSIGNED_SHORT}; return true;
    case DXGI_FORMAT_R16G16_UNORM: *out = {GL_RG16, GL_RG, GL_UNSIGNED_SHORT}; return true;
    case DXGI_FORMAT_R8G8B8A8_UNORM: *out = {GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE}; return true;
    case DXGI_FORMAT_B8G8R8A8_UNORM: *out = {GL_RGBA8, GL_BGRA, GL_UNSIGNED_BYTE}; return true;
    default: return false;
  }
}

}  // namespace

// The linked GL program of a pair of compiled stages, for draws into views, made once per pair and
// kept in the executor's context (a few per process: each is one program of the library's). The
// executor's lock is held. Rows are stored top row first, so the vertex stage renders with its clip
// space upside down into a texture made of those rows, and the rows read back are in their order.
static GLuint viewProgram(const std::vector<uint8_t>& vsCode, const std::vector<uint8_t>& psCode) {
  static auto* programs = new std::map<std::pair<std::vector<uint8_t>, std::vector<uint8_t>>, GLuint>;
  auto key = std::make_pair(vsCode, psCode);
  auto found = programs->find(key);
  if (found != programs->end()) return found->second;
  const std::string vsGlsl = toGlsl(vsCode, true, nullptr, true);
  const std::string psGlsl = toGlsl(psCode, false, nullptr);
  GLuint vsId = vsGlsl.empty() ? 0 : compileStage(GL_VERTEX_SHADER, vsGlsl);
  GLuint psId = psGlsl.empty() ? 0 : compileStage(GL_FRAGMENT_SHADER, psGlsl);
  GLuint program = 0;
  if (vsId && psId) {
    program = glCreateProgram();
    glAttachShader(program, vsId);
    glAttachShader(program, psId);
    glLinkProgram(program);
    GLint linked = 0;
    glGetProgramiv(program, GL_LINK_STATUS, &linked);
    if (!linked) {
      glDeleteProgram(program);
      program = 0;
    }
  }
  if (vsId) glDeleteShader(vsId);
  if (psId) glDeleteShader(psId);
  (*programs)[std::move(key)] = program;
  return program;
}

void Context::executeIntoView(UINT vertexCount, UINT startVertex) {
  auto* view = dynamic_cast<RenderTargetView*>(pipe_.renderTarget.Get());
  auto* vs = dynamic_cast<VertexShader*>(pipe_.vs.Get());
  auto* ps = dynamic_cast<PixelShader*>(pipe_.ps.Get());
  auto* tex = view ? dynamic_cast<Texture2D*>(view->resource()) : nullptr;
  TargetFormat f{};
  if (!tex || !vs || !ps || !targetFormat(tex->storage()->desc.Format, &f)) return;
  TextureStorage& s = *tex->storage();
  Current current;
  if (!current.ok()) return;
  const GLuint program = viewProgram(vs->code(), ps->code());
  if (!program) return;

  const GLsizei w = GLsizei(s.desc.Width), h = GLsizei(s.desc.Height);
  const GLint rowLength = GLint(s.rowPitch / bytesPerTexel(s.desc.Format));
  GLuint fbo = 0, vao = 0, constants = 0;
  trimScratchTextures();
  glActiveTexture(GL_TEXTURE0);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glPixelStorei(GL_UNPACK_ROW_LENGTH, rowLength);
  const GLuint color = scratchTexture(kTargetUse, w, h, GLenum(f.internalFormat), f.format, f.type, s.bytes.data());
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  glGenFramebuffers(1, &fbo);
  glBindFramebuffer(GL_FRAMEBUFFER, fbo);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, color, 0);
  if (glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE) {
    const D3D11_VIEWPORT vp = pipe_.viewportSet ? pipe_.viewport : D3D11_VIEWPORT{0, 0, float(w), float(h), 0, 1};
    glViewport(GLint(vp.TopLeftX), GLint(vp.TopLeftY), GLsizei(vp.Width), GLsizei(vp.Height));
    glUseProgram(program);
    glGenVertexArrays(1, &vao);
    glBindVertexArray(vao);
    if (auto* cb = dynamic_cast<Buffer*>(pipe_.vsConstants.Get())) {
      glGenBuffers(1, &constants);
      glBindBuffer(GL_UNIFORM_BUFFER, constants);
      glBufferData(GL_UNIFORM_BUFFER, GLsizeiptr(cb->bytes().size()), cb->bytes().data(), GL_STREAM_DRAW);
      glBindBufferBase(GL_UNIFORM_BUFFER, 0, constants);
    }
    std::vector<GLuint> samplers;
    bindViews(pipe_, &samplers);
    glDisable(GL_BLEND);
    glDisable(GL_DEPTH_TEST);
    glDisable(GL_CULL_FACE);
    glDrawArrays(GL_TRIANGLES, GLint(startVertex), GLsizei(vertexCount));
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glPixelStorei(GL_PACK_ROW_LENGTH, rowLength);
    glReadPixels(0, 0, w, h, f.format, f.type, s.bytes.data());
    glPixelStorei(GL_PACK_ROW_LENGTH, 0);
    for (GLuint slot = 0; slot < 8; ++slot) glBindSampler(slot, 0);
    glDeleteSamplers(GLsizei(samplers.size()), samplers.data());
    glActiveTexture(GL_TEXTURE0);
    glBindVertexArray(0);
    glDeleteVertexArrays(1, &vao);
    if (constants) glDeleteBuffers(1, &constants);
    glUseProgram(0);
  }
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  glDeleteFramebuffers(1, &fbo);
}

}  // namespace winsim_impl
