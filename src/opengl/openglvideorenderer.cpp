/*
 * Draws system-memory video frames (YUV420P, NV12 or BGRA) as one textured quad with desktop
 * OpenGL or OpenGL ES. The constructor probes the current context. Render() then initialises on
 * demand, recreates the plane textures when size or format changed, uploads a new frame and draws
 * it with the program for its pixel format and colour matrix. Without a frame or a valid viewport
 * it paints the item's rectangle black instead. Textures, buffers and the vertex array belong to
 * one renderer, while the programs are shared by the renderers of a context through ProgramCache.
 * The GL work, including destruction, needs that context current on its thread.
 */
#include "eglloader.h"  // first: see eglloader.h
#include "openglvideorenderer.h"

#include <QOpenGLBuffer>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QOpenGLShaderProgram>
#include <QOpenGLVertexArrayObject>
#include <QStringList>

#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include <ostrel/txvideoimagebuffer.h>

#include "logging.h"
#include "threadcheck.h"

#ifndef GL_UNPACK_ROW_LENGTH
// These tokens are missing from plain OpenGL ES 2 headers. Defining them says nothing about the
// context: RowLengthSupported() and RedTextures() decide at run time whether they may be used.
#define GL_UNPACK_ROW_LENGTH 0x0CF2
#endif
#ifndef GL_R8
#define GL_R8 0x8229
#endif
#ifndef GL_RG8
#define GL_RG8 0x822B
#endif
#ifndef GL_RED
#define GL_RED 0x1903
#endif
#ifndef GL_RG
#define GL_RG 0x8227
#endif

namespace {

// Interleaved layout: position at byte 0, texCoord at byte 8, color at byte 16. DrawQuad() passes
// these offsets to GL as plain numbers, so a changed field must be changed there too.
struct Vertex {
  float position[2];
  float texCoord[2];
  float color[3];
};
static_assert(sizeof(Vertex) == 28, "vertex layout");

// Only the texture coordinates and colours reach the GPU from here, because DrawQuad() overwrites
// the positions with viewport corners in the same order. Corner 0 becomes (0, height) with texture
// coordinate (0, 1), and corner 3 becomes (0, 0) with (0, 0), so the frame's first row lies at y =
// 0.
const Vertex kVertexTemplate[4] = {
    {{1, 1}, {0, 1}, {1, 0, 0}},
    {{1, -1}, {1, 1}, {0, 1, 0}},
    {{-1, -1}, {1, 0}, {0, 0, 1}},
    {{-1, 1}, {0, 0}, {1, 1, 0}},
};
// Two triangles that share the diagonal from corner 1 to corner 3. The element type must match the
// GL_UNSIGNED_BYTE of the draw call.
const GLubyte kIndices[6] = {0, 1, 3, 1, 2, 3};

// Every program binds its attributes here, so one recorded vertex array serves them all.
constexpr GLuint kVertexInLocation = 0;
constexpr GLuint kTextureInLocation = 1;
// No fragment body reads outColor, so the linker may drop this attribute and its queried location
// may be -1; the fixed location keeps the array setup valid either way.
constexpr GLuint kColorInLocation = 2;

// The version test takes the in/out branch for desktop GLSL 1.30 and later and for GLSL ES 3.00,
// and the attribute/varying branch for desktop 1.20 and GLSL ES 1.00.
const char kVertexBody[] = R"(#if __VERSION__ >= 130
#define COMPAT_OUT out
#define COMPAT_IN in
#else
#define COMPAT_OUT varying
#define COMPAT_IN attribute
#endif
COMPAT_IN vec2 vertexIn;
COMPAT_IN vec2 textureIn;
COMPAT_IN vec3 colorIn;
COMPAT_OUT vec4 outColor;
COMPAT_OUT vec2 TexCoord;
uniform mat4 matrix;
void main() {
  gl_Position = matrix * vec4(vertexIn, 1.0, 1.0);
  outColor = vec4(colorIn, 1.0);
  TexCoord = textureIn;
}
)";

// BuildProgram() finds the two yuv uniform declarations by their exact text. If their spelling
// changes here but not there, the replacement matches nothing and the programs read uniforms that
// are not set.
const char kFragmentPrologue[] = R"(#if __VERSION__ >= 130
#define COMPAT_INOUT in
#define COMPAT_TEXTURE texture
out vec4 FragColor;
#else
#define COMPAT_INOUT varying
#define COMPAT_TEXTURE texture2D
#define FragColor gl_FragColor
#endif
COMPAT_INOUT vec4 outColor;
COMPAT_INOUT vec2 TexCoord;
uniform sampler2D tex_y;
uniform sampler2D tex_u;
uniform sampler2D tex_v;
uniform float opacity;
// The frame's colour description as one matrix and offset (without a description, the same
// limited-range BT.601 arithmetic as the Direct3D 11 renderer). BuildProgram writes both into the
// YUV programs as constants; the other programs never read them.
uniform mat3 yuvMatrix;
uniform vec3 yuvOffset;
vec3 yuvToRgb(float Y, float U, float V) {
  return yuvMatrix * vec3(Y, U, V) + yuvOffset;
}
)";

const char kPlanarMain[] = R"(void main() {
  vec3 rgb = yuvToRgb(COMPAT_TEXTURE(tex_y, TexCoord).r, COMPAT_TEXTURE(tex_u, TexCoord).r,
                      COMPAT_TEXTURE(tex_v, TexCoord).r);
  FragColor = vec4(rgb, 1.0) * opacity;
}
)";

// UV_OF picks the two chroma channels of the interleaved plane (RG, or luminance-alpha on GL
// without two-channel textures).
const char kBiPlanarMain[] = R"(void main() {
  vec2 uv = UV_OF(COMPAT_TEXTURE(tex_u, TexCoord));
  vec3 rgb = yuvToRgb(COMPAT_TEXTURE(tex_y, TexCoord).r, uv.x, uv.y);
  FragColor = vec4(rgb, 1.0) * opacity;
}
)";

// BGRA bytes uploaded as RGBA: the texel's red is the picture's blue. The picture is opaque video.
const char kPackedMain[] = R"(void main() {
  FragColor = vec4(COMPAT_TEXTURE(tex_y, TexCoord).bgr, 1.0) * opacity;
}
)";

// Samples no texture, so Clear() can draw with it before any frame has been uploaded.
const char kBlackMain[] = R"(void main() {
  FragColor = vec4(0.0, 0.0, 0.0, 1.0);
}
)";

// GLSL float literals; `columns` reads a row-major 3x3 matrix out column by column, as mat3() takes it.
QString GlslFloats(const float* v, int n, bool columns) {
  QString out;
  for (int i = 0; i < n; ++i) {
    // With `columns`, i = 1 reads v[3] (row 1, column 0) and i = 5 reads v[7] (row 2, column 1),
    // so the output runs down each column in turn.
    const float x = columns ? v[(i % 3) * 3 + i / 3] : v[i];
    // Nine significant digits are enough to bring a 32-bit float back exactly. QString::number
    // ignores the user's locale, so the decimal separator is a point, as GLSL requires.
    QString t = QString::number(double(x), 'g', 9);
    // A whole number such as 1 becomes 1.0 and stays a float literal; 1e-05 already is one.
    if (!t.contains(QLatin1Char('.')) && !t.contains(QLatin1Char('e'))) t += QLatin1String(".0");
    out += (i ? QLatin1String(", ") : QLatin1String("")) + t;
  }
  return out;
}

// glGetString returns null on failure, and a null must not reach a %s or a string parser.
const char* orEmpty(const GLubyte* s) { return s ? reinterpret_cast<const char*>(s) : ""; }

// A context whose error state stays set (lost context) would otherwise keep the drain looping.
constexpr int kMaxDrainedErrors = 32;

}  // namespace

// The programs of one context, shared by the renderers drawing in it. Programs are made, used and
// released on that context's thread; the registry that finds a context's cache is reached from
// every render thread. A cache lives as long as a renderer of its context holds it, and renderers
// go before their context does (the node releases them with the context current).
class OpenGLVideoRenderer::ProgramCache {
 public:
  explicit ProgramCache(QOpenGLContext* context) : context_(context) {}
  // Runs when the last renderer lets go of the cache. Deleting the programs calls GL, so the
  // context must still be current; the lock is taken afterwards because it guards the registry
  // alone.
  ~ProgramCache() {
    for (auto& kind : programs) {
      for (Program& p : kind) ReleaseProgram(p);
    }
    std::lock_guard<std::mutex> lock(Mutex());
    auto it = Registry().find(context_);
    // Between the last release and this lock, ForContext() may have stored a new cache under the
    // same key. The expired() test leaves that live entry in place.
    if (it != Registry().end() && it->second.expired()) Registry().erase(it);
  }
  ProgramCache(const ProgramCache&) = delete;
  ProgramCache& operator=(const ProgramCache&) = delete;

  // Renderers of one context get the same cache for as long as one of them holds it. The registry
  // keeps weak pointers, so it does not itself keep programs alive after the last renderer is
  // gone.
  static std::shared_ptr<ProgramCache> ForContext(QOpenGLContext* context) {
    std::lock_guard<std::mutex> lock(Mutex());
    // operator[] adds an empty weak pointer for a context seen for the first time; lock() gives
    // null for that one and for an expired one, so both cases create a cache below.
    std::weak_ptr<ProgramCache>& slot = Registry()[context];
    std::shared_ptr<ProgramCache> cache = slot.lock();
    if (!cache) {
      cache = std::make_shared<ProgramCache>(context);
      slot = cache;
    }
    return cache;
  }

  // Per kind; the YUV kinds one per colour conversion seen. A deque: references stay valid.
  std::deque<Program> programs[kProgramKinds];

 private:
  static std::mutex& Mutex() {
    static std::mutex mutex;  // guards: Registry()
    return mutex;
  }
  static std::map<QOpenGLContext*, std::weak_ptr<ProgramCache>>& Registry() {
    static std::map<QOpenGLContext*, std::weak_ptr<ProgramCache>> registry;
    return registry;
  }
  // Serves as the registry key and is not dereferenced here.
  QOpenGLContext* const context_;
};

// The probe's result is dropped: without a current context functionsReady_ stays unset, and
// Initialize() and Clear() then return before any GL call.
OpenGLVideoRenderer::OpenGLVideoRenderer() { ProbeContext(); }

// Uninitialize() deletes GL objects, so the context they were made in has to be current here.
OpenGLVideoRenderer::~OpenGLVideoRenderer() {
  Uninitialize();
  egl_.reset();
}

bool OpenGLVideoRenderer::IsInitialized() { return initialized_.load(); }

// ---- Probe ----------------------------------------------------------------------------------

bool OpenGLVideoRenderer::ParseContextVersions(bool isES, const char* glVersion,
                                               const char* glslVersion, ContextVersions& out) {
  // Versions are encoded as integers: 3.3 becomes 330 for GL. On each false return `out` is left
  // untouched, so the caller must not read it then.
  if (!glVersion) return false;
  const char* v = glVersion;
  // Skips the ten-character prefix of OpenGL ES strings, so "OpenGL ES 3.2" is read from "3.2". An
  // ES 1.x string with a profile suffix, such as "OpenGL ES-CM 1.1", keeps its prefix and fails
  // the number scan.
  if (std::strncmp(v, "OpenGL ES ", 10) == 0) v += 10;
  int major = 0, minor = 0;
  if (std::sscanf(v, "%d.%d", &major, &minor) < 2) return false;
  const int gl = (major * 10 + minor) * 10;
  // OpenGL ES 1.x has no shaders, which this renderer cannot do without.
  if (isES && gl < 200) return false;
  int glsl = 0;
  if (isES) {
    // For ES the shading language follows from the GL version and the reported GLSL string is not
    // read: 2.0 gives 100, while 3.0 and 3.2 both give 300.
    glsl = gl >= 300 ? 300 : 100;
  } else {
    // Stays 120 when the desktop GLSL string is missing or does not parse.
    glsl = 120;
    int smajor = 0, sminor = 0;
    if (glslVersion && std::sscanf(glslVersion, "%d.%d", &smajor, &sminor) == 2) {
      glsl = smajor * 100 + sminor;
      // "4.60" parses to 460 and is lowered to 440, while "1.30" stays 130.
      if (glsl > 440) glsl = 440;
    }
  }
  out.isES = isES;
  out.glVersion = gl;
  out.glslVersion = glsl;
  return true;
}

bool OpenGLVideoRenderer::ProbeContext() {
  QOpenGLContext* ctx = QOpenGLContext::currentContext();
  if (!ctx) return false;
  const bool es = ctx->isOpenGLES();
  if (es) {
    // Loaded before LogContextInfo(), which reads egl_ for its EGL section. A failed load costs
    // only that section; the probe goes on without EGL.
    egl_ = std::make_unique<EGLFunctions>();
    if (!egl_->load()) {
      LOGFMTE("initialize egl failed - this: %p", static_cast<void*>(this));
      egl_.reset();
    }
  }
  // May run before initializeOpenGLFunctions() because it calls GL through the context's own
  // function table, not through this object's.
  LogContextInfo();
  initializeOpenGLFunctions();
  // Set before the version is parsed, so GL calls stay permitted even when the probe returns false
  // below and the version fields keep their earlier values.
  functionsReady_ = true;
  const GLubyte* version = glGetString(GL_VERSION);
  if (!version) return false;
  ContextVersions parsed;
  if (!ParseContextVersions(es, orEmpty(version), orEmpty(glGetString(GL_SHADING_LANGUAGE_VERSION)),
                            parsed)) {
    return false;
  }
  isES_ = parsed.isES;
  glslVersion_ = parsed.glslVersion;
  glVersion_ = parsed.glVersion;
  return true;
}

void OpenGLVideoRenderer::LogContextInfo() {
  QOpenGLContext* ctx = QOpenGLContext::currentContext();
  if (!ctx) return;
  QOpenGLFunctions* f = ctx->functions();
  const QSurfaceFormat fmt = ctx->format();
  LOGFMTI("openGLModuleType: %d", int(QOpenGLContext::openGLModuleType()));
  LOGFMTI("isOpenGLES: %d", int(ctx->isOpenGLES()));
  LOGFMTI("hasGLSL: %d", int(QOpenGLShaderProgram::hasOpenGLShaderPrograms(ctx)));
  LOGFMTI("OpenGL version: %d.%d, profile: %d", fmt.majorVersion(), fmt.minorVersion(),
          int(fmt.profile()));
  LOGFMTI("colorspace: %d, renderable type: %d, samples: %d", int(fmt.colorSpace()),
          int(fmt.renderableType()), fmt.samples());
  QStringList extensions;
  for (const QByteArray& e : ctx->extensions()) extensions << QString::fromLatin1(e);
  LOGFMTI("context extensions: %s", extensions.join(QLatin1Char(' ')).toLatin1().constData());
  LOGFMTI("GL_VERSION: %s", orEmpty(f->glGetString(GL_VERSION)));
  LOGFMTI("GL_VENDOR: %s", orEmpty(f->glGetString(GL_VENDOR)));
  LOGFMTI("GL_RENDERER: %s", orEmpty(f->glGetString(GL_RENDERER)));
  LOGFMTI("GL_SHADING_LANGUAGE_VERSION: %s", orEmpty(f->glGetString(GL_SHADING_LANGUAGE_VERSION)));
  // A core profile context answers this query with null and a GL error. The log line is then
  // empty, and the error is drained by the CheckGLError() call at the start of Initialize().
  LOGFMTI("GL_EXTENSIONS: %s", orEmpty(f->glGetString(GL_EXTENSIONS)));
  if (!ctx->isOpenGLES() || !egl_ || !egl_->loaded) return;
  EGLDisplay display = egl_->eglGetCurrentDisplay ? egl_->eglGetCurrentDisplay() : EGL_NO_DISPLAY;
  if (display == EGL_NO_DISPLAY) {
    const EGLint error = egl_->eglGetError ? egl_->eglGetError() : EGL_SUCCESS;
    // EGL_SUCCESS: nothing failed, the current context is simply not an EGL one (OpenGL ES through
    // GLX, for one), so there is nothing of EGL to report.
    if (error == EGL_SUCCESS)
      LOGFMTI("no current EGL display: the OpenGL ES context is not an EGL context");
    else
      LOGFMTE("eglGetCurrentDisplay failed - error: %d", error);
    return;
  }
  // Captures the display found above and turns a missing entry point or a failed query into an
  // empty string, which is fit for %s.
  auto query = [&](EGLint name) -> const char* {
    const char* s = egl_->eglQueryString ? egl_->eglQueryString(display, name) : nullptr;
    return s ? s : "";
  };
  LOGFMTI("EGL_CLIENT_APIS: %s", query(EGL_CLIENT_APIS));
  LOGFMTI("EGL_VENDOR: %s", query(EGL_VENDOR));
  LOGFMTI("EGL_VERSION: %s", query(EGL_VERSION));
  LOGFMTI("EGL_EXTENSIONS: %s", query(EGL_EXTENSIONS));
  LOGFMTI("%s", "");
}

QString OpenGLVideoRenderer::BuildShaderHeader(bool isES, int glslVersion) {
  // The version directive has to be the first thing in the source, so callers append to this
  // header. ES with 300 gives "#version 300 es", ES with 100 gives "#version 100" and desktop 330
  // gives "#version 330".
  QString header = QString::asprintf("#version %d%s\n", glslVersion,
                                     isES && glslVersion >= 300 ? " es" : "");
  // GLSL ES fragment shaders have no default precision for float, so they would not compile
  // without such a statement. Desktop GLSL has no need of it.
  if (isES) {
    header += QStringLiteral(
        "\n"
        "#ifdef GL_FRAGMENT_PRECISION_HIGH\n"
        "precision highp float;\n"
        "#else\n"
        "precision mediump float;\n"
        "#endif\n"
        "\n"
        "precision mediump sampler2D;\n"
        "\n");
  }
  return header;
}

QString OpenGLVideoRenderer::BuildShaderHeader() const { return BuildShaderHeader(isES_, glslVersion_); }

void OpenGLVideoRenderer::GetShaderSources(QString& vertex, QString& fragment) const {
  GetShaderSources(TX_PIX_FMT_YUV420P, vertex, fragment);
}

// Joins header, prologue and the body for the format's program kind. For the YUV kinds the result
// still declares the matrix and offset as uniforms; BuildProgram() turns them into constants.
void OpenGLVideoRenderer::GetShaderSources(int format, QString& vertex, QString& fragment) const {
  const QString header = BuildShaderHeader();
  vertex = header + QLatin1String(kVertexBody);
  fragment = header + QLatin1String(kFragmentPrologue);
  switch (ProgramKindOf(format)) {
    case kPlanar: fragment += QLatin1String(kPlanarMain); break;
    case kBiPlanar:
      // A luminance-alpha texel is sampled as (L, L, L, A), which puts the second chroma byte in
      // alpha; a two-channel texture has it in green. The choice must rest on the same test as the
      // one in LayoutOf(), and the macro must come before the body that uses it.
      fragment += RedTextures() ? QLatin1String("#define UV_OF(t) (t).rg\n")
                                : QLatin1String("#define UV_OF(t) (t).ra\n");
      fragment += QLatin1String(kBiPlanarMain);
      break;
    case kPacked: fragment += QLatin1String(kPackedMain); break;
    default: fragment += QLatin1String(kBlackMain); break;
  }
}

// ---- Programs and buffers -------------------------------------------------------------------

int OpenGLVideoRenderer::ProgramKindOf(int format) {
  // A format without a case here maps to the black program, so its frames are drawn black and not
  // with a wrong conversion.
  switch (format) {
    case TX_PIX_FMT_YUV420P: return kPlanar;
    case TX_PIX_FMT_NV12: return kBiPlanar;
    case TX_PIX_FMT_BGRA: return kPacked;
    default: return kBlack;
  }
}

bool OpenGLVideoRenderer::BuildProgram(int kind, Program& p, const ovkcolor::YuvToRgb& color) {
  // The reverse of ProgramKindOf(), indexed by kind, so its order must follow the kind constants.
  // TX_PIX_FMT_NONE reaches the default branch and selects the black body.
  static const int kFormatOfKind[kProgramKinds] = {TX_PIX_FMT_YUV420P, TX_PIX_FMT_NV12, TX_PIX_FMT_BGRA,
                                                   TX_PIX_FMT_NONE};
  QString vertex, fragment;
  GetShaderSources(kFormatOfKind[kind], vertex, fragment);
  if (kind == kPlanar || kind == kBiPlanar) {
    // The conversion written into the program instead of read from uniforms: a software rasteriser
    // folds the constants (zero terms) into far less work per pixel. Another description builds
    // another program.
    fragment.replace(QLatin1String("uniform mat3 yuvMatrix;"),
                     QStringLiteral("const mat3 yuvMatrix = mat3(%1);").arg(GlslFloats(&color.m[0][0], 9, true)));
    fragment.replace(QLatin1String("uniform vec3 yuvOffset;"),
                     QStringLiteral("const vec3 yuvOffset = vec3(%1);").arg(GlslFloats(color.offset, 3, false)));
    // Marks the program as bound to one colour conversion. ProgramFor() compares colours for
    // marked entries only and reuses the others for any colour.
    p.hasColor = true;
    p.color = color;
  }
  p.program = new QOpenGLShaderProgram();
  p.program->addShaderFromSourceCode(QOpenGLShader::Vertex, vertex);
  p.program->addShaderFromSourceCode(QOpenGLShader::Fragment, fragment);
  // Attribute locations take effect at the next link, so the three bindings must come before
  // link().
  p.program->bindAttributeLocation("vertexIn", int(kVertexInLocation));
  p.program->bindAttributeLocation("textureIn", int(kTextureInLocation));
  p.program->bindAttributeLocation("colorIn", int(kColorInLocation));
  p.linked = p.program->link();
  const GLuint id = p.program->programId();
  GLint count = 0;
  glGetProgramiv(id, GL_ACTIVE_ATTRIBUTES, &count);
  for (GLint i = 0; i < count; ++i) {
    char name[256] = {};
    GLint size = 0;
    GLenum type = 0;
    glGetActiveAttrib(id, GLuint(i), sizeof name, nullptr, &size, &type, name);
    LOGFMTI("i: %d, name: %s, type: %x, size: %d", i, name, type, size);
  }
  LOGFMTI("total attributes count: %d", count);
  count = 0;
  glGetProgramiv(id, GL_ACTIVE_UNIFORMS, &count);
  for (GLint i = 0; i < count; ++i) {
    char name[256] = {};
    GLint size = 0;
    GLenum type = 0;
    glGetActiveUniform(id, GLuint(i), sizeof name, nullptr, &size, &type, name);
    LOGFMTI("i: %d, name: %s, type: %x, size: %d", i, name, type, size);
  }
  LOGFMTI("total uniforms count: %d", count);
  // A name the linker removed gives -1, for example tex_u in the packed program. Code that sets
  // uniforms tests for -1 first.
  p.vertexIn = p.program->attributeLocation("vertexIn");
  p.colorIn = p.program->attributeLocation("colorIn");
  p.textureIn = p.program->attributeLocation("textureIn");
  p.matrix = p.program->uniformLocation("matrix");
  p.opacity = p.program->uniformLocation("opacity");
  p.texY = p.program->uniformLocation("tex_y");
  p.texU = p.program->uniformLocation("tex_u");
  p.texV = p.program->uniformLocation("tex_v");
  if (p.linked) {
    // Plane i is always on texture unit i: the samplers are set once.
    p.program->bind();
    const int samplers[3] = {p.texY, p.texU, p.texV};
    for (int i = 0; i < 3; ++i) {
      if (samplers[i] != -1) glUniform1i(samplers[i], i);
    }
    p.program->release();
  }
  return p.linked;
}

// Needs programs_, so Initialize() must have run. A colour not seen before adds an entry that
// stays until the cache is destroyed, and the returned reference stays valid while further entries
// are appended.
OpenGLVideoRenderer::Program& OpenGLVideoRenderer::ProgramFor(int kind, const ovkcolor::YuvToRgb& color) {
  std::deque<Program>& list = programs_->programs[kind];
  for (Program& p : list) {
    if (!p.hasColor || SameColor(p.color, color)) return p;
  }
  list.emplace_back();
  // A program that fails to link stays in the list with `linked` false. Callers test that flag and
  // skip the draw, and the next frame finds the entry and does not compile it again.
  BuildProgram(kind, list.back(), color);
  return list.back();
}

// Compares the nine matrix values and three offsets exactly, with no tolerance: a difference in
// the last bit gets its own program.
bool OpenGLVideoRenderer::SameColor(const ovkcolor::YuvToRgb& a, const ovkcolor::YuvToRgb& b) {
  return std::equal(&a.m[0][0], &a.m[0][0] + 9, &b.m[0][0]) && std::equal(a.offset, a.offset + 3, b.offset);
}

void OpenGLVideoRenderer::ReleaseProgram(Program& p) {
  delete p.program;
  p = Program();
}

bool OpenGLVideoRenderer::Initialize() {
  OVK_DCHECK_AFFINITY(renderThread_);
  if (initialized_.load()) return true;
  if (!functionsReady_) return false;  // constructed without a context: nothing can be made
  // Drains errors left by earlier GL code in this context, so that later checks do not report them
  // as this renderer's.
  CheckGLError("OpenGLVideoRenderer::Initialize", __LINE__, "");
  programs_ = ProgramCache::ForContext(QOpenGLContext::currentContext());
  // Compiles the planar program ahead of the first frame. The result is not tested here because
  // Render() and Clear() look at `linked` before drawing.
  ProgramFor(kPlanar, ovkcolor::nativeDefault());
  vao_ = new QOpenGLVertexArrayObject();
  // False where the context has no vertex array objects; DrawQuad() then sets up the arrays for
  // each draw.
  const bool vao = vao_->create();
  // The buffers get their storage once: the indices never change, the corners only with the
  // viewport (written by DrawQuad()). Made inside the vertex array object, which keeps the index
  // buffer's binding.
  if (vao) vao_->bind();
  vertexBuffer_ = new QOpenGLBuffer(QOpenGLBuffer::VertexBuffer);
  vertexBuffer_->create();
  vertexBuffer_->bind();
  vertexBuffer_->setUsagePattern(QOpenGLBuffer::StaticDraw);
  // Reserves 4 x 28 = 112 bytes without data. DrawQuad() fills them before the first draw.
  vertexBuffer_->allocate(int(sizeof kVertexTemplate));
  vertexBuffer_->release();
  indexBuffer_ = new QOpenGLBuffer(QOpenGLBuffer::IndexBuffer);
  indexBuffer_->create();
  indexBuffer_->bind();
  indexBuffer_->setUsagePattern(QOpenGLBuffer::StaticDraw);
  indexBuffer_->allocate(kIndices, int(sizeof kIndices));
  if (vao) {
    // The vertex array is unbound while the index buffer is still bound, so it keeps that binding;
    // releasing the buffer first would record none. Without a vertex array the binding is
    // context-wide and has to be undone by hand.
    vao_->release();
  } else {
    indexBuffer_->release();
  }
  // A size of zero differs from any positive viewport, so the next DrawQuad() writes the corners.
  quadWidth_ = quadHeight_ = 0;
  vaoRecorded_ = false;
  initialized_.store(true);
  return true;
}

// Does nothing when Initialize() has not succeeded, and a second call is harmless. The state is
// reset far enough that a later Render() initialises again and rebuilds the textures, since
// textureCount_ is 0.
void OpenGLVideoRenderer::Uninitialize() {
  if (!initialized_.load()) return;
  for (int i = 0; i < 4; ++i) {
    if (textures_[i] && glIsTexture(textures_[i])) glDeleteTextures(1, &textures_[i]);
    textures_[i] = 0;
  }
  textureCount_ = 0;
  textureFormat_ = -1;
  programs_.reset();  // the last renderer of the context releases its programs
  quadWidth_ = quadHeight_ = 0;
  vaoRecorded_ = false;
  if (vao_) vao_->destroy();
  delete vao_;
  vao_ = nullptr;
  if (vertexBuffer_) vertexBuffer_->destroy();
  delete vertexBuffer_;
  vertexBuffer_ = nullptr;
  if (indexBuffer_) indexBuffer_->destroy();
  delete indexBuffer_;
  indexBuffer_ = nullptr;
  initialized_.store(false);
}

// ---- Textures -------------------------------------------------------------------------------

bool OpenGLVideoRenderer::RedTextures() const { return glVersion_ >= 300; }

// OpenGL ES gained the unpack row length in version 3.0; desktop OpenGL has it in the versions
// used here. Where it is missing, UploadFrame() copies padded rows together.
bool OpenGLVideoRenderer::RowLengthSupported() const { return !isES_ || glVersion_ >= 300; }

OpenGLVideoRenderer::PlaneLayout OpenGLVideoRenderer::LayoutOf(int plane) const {
  // Sized single- and two-channel formats where the context has them (OpenGL ES 3 accepts only
  // sized internal formats for them), luminance formats on older contexts.
  const bool red = RedTextures();
  // The bytes stay in BGRA order although the format says RGBA; kPackedMain swaps red and blue
  // when sampling. This avoids a BGRA upload format, which core OpenGL ES does not offer.
  if (swFormat_ == TX_PIX_FMT_BGRA) return {red ? GLint(GL_RGBA8) : GLint(GL_RGBA), GL_RGBA, 4};
  if (swFormat_ == TX_PIX_FMT_NV12 && plane == 1) {
    return {red ? GLint(GL_RG8) : GLint(GL_LUMINANCE_ALPHA), red ? GLenum(GL_RG) : GLenum(GL_LUMINANCE_ALPHA), 2};
  }
  return {red ? GLint(GL_R8) : GLint(GL_LUMINANCE), red ? GLenum(GL_RED) : GLenum(GL_LUMINANCE), 1};
}

void OpenGLVideoRenderer::PlaneSize(int plane, int& w, int& h) const {
  w = frameWidth_;
  h = frameHeight_;
  // Chroma planes have half the size, rounded down: a 1919 x 1079 frame gets 959 x 539 chroma
  // textures. UploadFrame() must use these same sizes, as it writes into storage allocated with
  // them.
  if (plane >= 1) {
    w /= 2;
    h /= 2;
  }
}

void OpenGLVideoRenderer::CreateTextures() {
  for (int i = 0; i < 4; ++i) {
    if (textures_[i] && glIsTexture(textures_[i])) glDeleteTextures(1, &textures_[i]);
    textures_[i] = 0;
  }
  textureCount_ = 0;
  const int n = pixelFormat_.planeCount();
  // With an unusable plane count textureCount_ stays 0, so Render() skips the draw and tries again
  // on the next pass.
  if (n <= 0 || n > 4) return;
  glGenTextures(n, textures_);
  for (int i = 0; i < n; ++i) {
    int w = 0, h = 0;
    PlaneSize(i, w, h);
    const PlaneLayout layout = LayoutOf(i);
    glBindTexture(GL_TEXTURE_2D, textures_[i]);
    // Clamping keeps linear filtering at an edge from mixing in the opposite edge. The minifying
    // filter must be set too, because its default expects mipmaps, and a texture without them is
    // incomplete.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    // A null pointer allocates storage only. The contents are undefined until UploadFrame() writes
    // them, which is why Render() uploads after each rebuild.
    glTexImage2D(GL_TEXTURE_2D, 0, layout.internalFormat, w, h, 0, layout.format, GL_UNSIGNED_BYTE,
                 nullptr);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    glBindTexture(GL_TEXTURE_2D, 0);
  }
  textureCount_ = n;
  textureFormat_ = swFormat_;
  CheckGLError("OpenGLVideoRenderer::CreateTextures", __LINE__, "");
}

bool OpenGLVideoRenderer::UploadFrame(const TxVideoImageBuffer& frame) {
  // The storage was laid out for textureFormat_, so a frame of another format is refused until the
  // textures are rebuilt.
  if (textureCount_ <= 0 || frame.format() != textureFormat_) return false;
  // Check every plane before touching any texture: a short buffer is never read past its end.
  const uint8_t* planes[4] = {nullptr, nullptr, nullptr, nullptr};
  int strides[4] = {0, 0, 0, 0};
  for (int i = 0; i < textureCount_; ++i) {
    int w = 0, h = 0;
    PlaneSize(i, w, h);
    planes[i] = frame.planeData(i);
    strides[i] = frame.planeStride(i);
    // The stride must cover a full texture row: NV12 chroma at width 1920 is 960 texels of 2
    // bytes, so 1920 bytes. A negative stride fails this test as well.
    if (!planes[i] || strides[i] < w * LayoutOf(i).bytesPerPixel) {
      LOGFMTE("frame without readable planes - this: %p, frame: %p, plane: %d",
              static_cast<void*>(this), static_cast<const void*>(&frame), i);
      return false;
    }
  }
  std::vector<uint8_t> packed;
  for (int i = 0; i < textureCount_; ++i) {
    int w = 0, h = 0;
    PlaneSize(i, w, h);
    const PlaneLayout layout = LayoutOf(i);
    const int rowBytes = w * layout.bytesPerPixel;
    const uint8_t* pixels = planes[i];
    bool rowLength = false;
    // Chroma planes of odd-sized frames and padded rows are wider than the texture's rows.
    if (strides[i] != rowBytes && h > 0) {
      // The row length is counted in texels, so the stride must divide evenly. A 2048-byte stride
      // of two-byte chroma becomes 1024 texels; a stride of 2049 takes the copying branch.
      if (RowLengthSupported() && strides[i] % layout.bytesPerPixel == 0) {
        rowLength = true;
      } else {
        packed.resize(size_t(rowBytes) * size_t(h));
        for (int y = 0; y < h; ++y) {
          std::memcpy(packed.data() + size_t(y) * rowBytes, pixels + size_t(y) * strides[i], rowBytes);
        }
        pixels = packed.data();
      }
    }
    glBindTexture(GL_TEXTURE_2D, textures_[i]);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    if (rowLength) glPixelStorei(GL_UNPACK_ROW_LENGTH, strides[i] / layout.bytesPerPixel);
    // Into the storage CreateTextures() made for this size and format: no reallocation per frame.
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, w, h, layout.format, GL_UNSIGNED_BYTE, pixels);
    // Unpack settings belong to the context, not to the texture. Left in place, they would skew
    // later uploads by other code, so both go back to their GL defaults.
    if (rowLength) glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  }
  glBindTexture(GL_TEXTURE_2D, 0);
  return true;
}

// ---- Pass -----------------------------------------------------------------------------------

void OpenGLVideoRenderer::DrawQuad(Program& p, int textureCount) {
  // Requires a linked program and finished initialisation. The program, vertex array and buffers
  // bound here are released again at the end.
  p.program->bind();
  const bool vao = vao_->isCreated();
  if (vao) vao_->bind();
  vertexBuffer_->bind();
  if (quadWidth_ != viewportWidth_ || quadHeight_ != viewportHeight_) {
    const float vw = float(viewportWidth_);
    const float vh = float(viewportHeight_);
    Vertex vertices[4];
    std::memcpy(vertices, kVertexTemplate, sizeof vertices);
    // Same corner order as kVertexTemplate, in item coordinates; `matrix` takes them to clip
    // space.
    const float positions[4][2] = {{0, vh}, {vw, vh}, {vw, 0}, {0, 0}};
    for (int i = 0; i < 4; ++i) {
      vertices[i].position[0] = positions[i][0];
      vertices[i].position[1] = positions[i][1];
    }
    vertexBuffer_->write(0, vertices, int(sizeof vertices));
    quadWidth_ = viewportWidth_;
    quadHeight_ = viewportHeight_;
  }
  // With a vertex array object the arrays are recorded once; without one they are set per draw.
  const GLuint attributes[3][3] = {{kVertexInLocation, 0, 2}, {kTextureInLocation, 8, 2}, {kColorInLocation, 16, 3}};
  if (!vaoRecorded_) {
    // Bound inside the vertex array, this is recorded with it; without one, the draw call below
    // needs the binding each time.
    indexBuffer_->bind();
    const int stride = int(sizeof(Vertex));
    for (const auto& a : attributes) {
      // Captures the vertex buffer bound at this moment, so vertexBuffer_ must already be bound.
      // The last argument is a byte offset into that buffer, not an address.
      glVertexAttribPointer(a[0], GLint(a[2]), GL_FLOAT, GL_FALSE, stride, reinterpret_cast<const void*>(intptr_t(a[1])));
      glEnableVertexAttribArray(a[0]);
    }
    // Stays false without a vertex array object, so the arrays are set up again on the next draw.
    vaoRecorded_ = vao;
  }
  // The program is the context's: another renderer may have left other values in it.
  if (p.matrix != -1 && (!p.uniformsKnown || std::memcmp(p.matrixValue, transform_, sizeof p.matrixValue) != 0)) {
    glUniformMatrix4fv(p.matrix, 1, GL_FALSE, transform_);
  }
  if (p.opacity != -1 && (!p.uniformsKnown || p.opacityValue != opacity_)) glUniform1f(p.opacity, opacity_);
  std::memcpy(p.matrixValue, transform_, sizeof p.matrixValue);
  p.opacityValue = opacity_;
  p.uniformsKnown = true;
  // Counting down leaves texture unit 0 active after the loop, which is GL's initial state. With a
  // count of 0, as from Clear(), nothing is bound.
  for (int i = textureCount - 1; i >= 0; --i) {
    glActiveTexture(GLenum(GL_TEXTURE0 + i));
    glBindTexture(GL_TEXTURE_2D, textures_[i]);
  }

  // Every program writes alpha = opacity: at full opacity blending changes no pixel but costs a
  // read of every covered one. The scene graph's blend state is put back.
  const bool unblend = opacity_ >= 1.0f && glIsEnabled(GL_BLEND);
  if (unblend) glDisable(GL_BLEND);
  // With an index buffer bound, the null pointer means offset 0 in it.
  glDrawElements(GL_TRIANGLES, 6, GL_UNSIGNED_BYTE, nullptr);
  if (unblend) glEnable(GL_BLEND);

  // Leave no texture of ours bound for the scene graph's next material.
  for (int i = textureCount - 1; i >= 0; --i) {
    glActiveTexture(GLenum(GL_TEXTURE0 + i));
    glBindTexture(GL_TEXTURE_2D, 0);
  }
  if (vao) {
    vao_->release();
  } else {
    // Without a vertex array the enabled attributes are context state and would leak into the next
    // draw by other code.
    for (const auto& a : attributes) glDisableVertexAttribArray(a[0]);
    indexBuffer_->release();
  }
  vertexBuffer_->release();
  p.program->release();
}

void OpenGLVideoRenderer::Render() {
  OVK_DCHECK_AFFINITY(renderThread_);
  if (!IsViewportValid()) {
    Clear();
    return;
  }
  std::shared_ptr<TxVideoImageBuffer> frame = GetFrame();
  if (!frame) {
    Clear();
    return;
  }
  if (!initialized_.load() && !Initialize()) return;
  // The dirty flag is only read here and is taken at the upload below.
  if (frameDirty_.load()) UpdateFrameInfo(frame);
  // Textures released by Uninitialize() come back too, and fresh textures always get the frame.
  const bool rebuild = sizeDirty_.load() || formatDirty_.load() || textureCount_ == 0 ||
                       textureFormat_ != swFormat_;
  if (rebuild) {
    CreateTextures();
    TakeFlag(sizeDirty_);
    TakeFlag(formatDirty_);
  }
  // TakeFlag() stands first so that it also runs when `rebuild` is true. In the other order the
  // short circuit would leave the flag set and the same frame would be uploaded again on the next
  // pass.
  if (TakeFlag(frameDirty_) || rebuild) UploadFrame(*frame);
  // The colour description comes from the frame itself, so a change of matrix within a stream
  // selects another program without touching the textures.
  Program& p = ProgramFor(ProgramKindOf(swFormat_), frame->colorDescription().nativeCoefficients());
  if (p.linked && textureCount_ > 0) DrawQuad(p, textureCount_);
  CheckGLError("OpenGLVideoRenderer::Render", __LINE__, "");
}

void OpenGLVideoRenderer::Clear() {
  // Only the item's own rectangle: clearing the render target would wipe every item the scene
  // graph drew before this one.
  if (!functionsReady_ || viewportWidth_ <= 0 || viewportHeight_ <= 0) return;
  if (!initialized_.load() && !Initialize()) return;
  // The black program carries no colour conversion, so the colour passed here does not affect
  // which entry is found.
  Program& p = ProgramFor(kBlack, ovkcolor::nativeDefault());
  if (p.linked) DrawQuad(p, 0);
  CheckGLError("OpenGLVideoRenderer::Clear", __LINE__, "");
}

void OpenGLVideoRenderer::CheckGLError(const char* where, int line, const char* extra) {
  if (!functionsReady_) return;
  // glGetError returns one recorded error per call and clears it, so a single call may leave
  // others behind. Errors are logged and do not change what the caller does next.
  for (int i = 0; i < kMaxDrainedErrors; ++i) {
    const GLenum error = glGetError();
    if (error == GL_NO_ERROR) return;
    LOGFMTI("this: %p, info: [%s, %d, %s], error: %d", static_cast<void*>(this), where, line,
            extra ? extra : "", int(error));
  }
}
