#include "QtAV/OpenGLVideo.h"

#include <QOpenGLContext>
#include <QOpenGLExtraFunctions>
#include <QOpenGLFunctions>
#include <QOpenGLShaderProgram>
#include <QOpenGLVertexArrayObject>
#include <QPointer>
#include <QRegularExpression>
#include <QtDebug>

#include <atomic>
#include <cmath>
#include <map>
#include <tuple>
#include <mutex>

#include <ovkcolor/yuvtorgb.h>

#include "QtAV/VideoShader.h"
#include "QtAV/SurfaceInterop.h"

#ifndef GL_TEXTURE_RECTANGLE
#define GL_TEXTURE_RECTANGLE 0x84F5
#endif
#ifndef GL_RED
#define GL_RED 0x1903
#endif
#ifndef GL_RG
#define GL_RG 0x8227
#endif
#ifndef GL_R8
#define GL_R8 0x8229
#endif
#ifndef GL_RG8
#define GL_RG8 0x822B
#endif
#ifndef GL_RGB8
#define GL_RGB8 0x8051
#endif
#ifndef GL_RGBA8
#define GL_RGBA8 0x8058
#endif
#ifndef GL_UNPACK_ROW_LENGTH
#define GL_UNPACK_ROW_LENGTH 0x0CF2
#endif
#ifndef GL_VERTEX_ARRAY_BINDING
#define GL_VERTEX_ARRAY_BINDING 0x85B5
#endif
#ifndef GL_LUMINANCE
#define GL_LUMINANCE 0x1909
#endif
#ifndef GL_LUMINANCE_ALPHA
#define GL_LUMINANCE_ALPHA 0x190A
#endif

namespace QtAV {

namespace {

// How the fragment template turns texels into colour.
enum class Kind {
  Planar,   // three one-channel planes Y, U, V (or Y alone for grey)
  Gray,     // one one-channel plane
  BiPlanar, // Y plane + interleaved chroma plane
  Packed,   // one plane of 3 or 4 channels, RGB order given by a swizzle
  Fill      // solid colour
};

struct Layout {
  Kind kind = Kind::Packed;
  const char* swizzle = "rgb";  // Packed: colour channels; BiPlanar: "rg" (UV) or "gr" (VU)
  // Packed formats with alpha: the texel channel holding it, as uploaded from memory (null: opaque).
  // Kept and blended over the background, as the player library does for formats with alpha.
  const char* alpha = nullptr;
  bool yuv = false;
  bool fullRange = false;  // format implies full range (yuvj)
  bool supported = false;
};

Layout layoutOf(const VideoFormat& fmt) {
  Layout l;
  switch (fmt.pixelFormatFFmpeg()) {
    case 0:   // yuv420p
    case 4:   // yuv422p
    case 5:   // yuv444p
      l.kind = Kind::Planar, l.yuv = true;
      break;
    case 12:  // yuvj420p
      l.kind = Kind::Planar, l.yuv = true, l.fullRange = true;
      break;
    case 8:  // gray
      l.kind = Kind::Gray, l.yuv = true;
      break;
    case 23:  // nv12
      l.kind = Kind::BiPlanar, l.swizzle = "rg", l.yuv = true;
      break;
    case 24:  // nv21
      l.kind = Kind::BiPlanar, l.swizzle = "gr", l.yuv = true;
      break;
    case 2:  // rgb24
      l.kind = Kind::Packed, l.swizzle = "rgb";
      break;
    case 26:  // rgba
      l.kind = Kind::Packed, l.swizzle = "rgb", l.alpha = "a";
      break;
    case 3:   // bgr24
      l.kind = Kind::Packed, l.swizzle = "bgr";
      break;
    case 28:  // bgra: bytes B G R A land in r g b a
      l.kind = Kind::Packed, l.swizzle = "bgr", l.alpha = "a";
      break;
    case 25:  // argb
      l.kind = Kind::Packed, l.swizzle = "gba", l.alpha = "r";
      break;
    case 27:  // abgr
      l.kind = Kind::Packed, l.swizzle = "abg", l.alpha = "r";
      break;
    default:
      return l;
  }
  l.supported = true;
  return l;
}

// The frame's colour as the player library reads it: an unknown space is RGB for RGB formats,
// BT.709 for frames at least 1280 wide or more than 576 high and BT.601 otherwise; an unknown
// range is full (yuvj formats are full range whatever the frame says).
// Returns the conversion's name for the program cache: 0 identity, else 1 + 2 * bt709 + full.
int colorKeyOf(const VideoFrame& frame, const Layout& layout) {
  ColorSpace cs = frame.colorSpace();
  if (cs == ColorSpace_Unknown) {
    if (!layout.yuv) {
      cs = ColorSpace_RGB;
    } else {
      cs = frame.width() >= 1280 || frame.height() > 576 ? ColorSpace_BT709 : ColorSpace_BT601;
    }
  }
  if (cs == ColorSpace_RGB || cs == ColorSpace_GBR || !layout.yuv) return 0;
  const bool full = layout.fullRange || frame.colorRange() != ColorRange_Limited;
  return 1 + (cs == ColorSpace_BT709 ? 2 : 0) + (full ? 1 : 0);
}

// The conversion colorKeyOf() named, YUV (texel values in [0, 1]) to RGB, as a matrix acting on
// (Y, U, V, 1).
QMatrix4x4 colorMatrixOf(int key) {
  if (key == 0) return QMatrix4x4();
  const ovkcolor::YuvToRgb c =
      ovkcolor::coefficients((key - 1) & 2 ? ovkcolor::Matrix::BT709 : ovkcolor::Matrix::BT601,
                             (key - 1) & 1 ? ovkcolor::Range::Full : ovkcolor::Range::Limited);
  return QMatrix4x4(c.m[0][0], c.m[0][1], c.m[0][2], c.offset[0],
                    c.m[1][0], c.m[1][1], c.m[1][2], c.offset[1],
                    c.m[2][0], c.m[2][1], c.m[2][2], c.offset[2],
                    0.f, 0.f, 0.f, 1.f);
}

struct ProgramKey {
  Kind kind;
  QByteArray swizzle;  // colour channels, then for a picture with alpha ':' and its channel
  bool rect;
  int planes;  // of the frame's format: the template and the uniform arrays depend on it
  quint64 userSerial;
  // Planes sampled from part of their texture (an interop gave a texture larger than the plane).
  bool scaled = false;
  // The colour matrix is a constant of the program (see colorKeyOf).
  int color = 0;
  bool operator<(const ProgramKey& o) const {
    return std::tie(kind, swizzle, rect, planes, userSerial, scaled, color) <
           std::tie(o.kind, o.swizzle, o.rect, o.planes, o.userSerial, o.scaled, o.color);
  }
};

// The uniforms declared in a user header: "uniform <type> <name>;" or "uniform <type> <name>[N];"
// (with a precision qualifier or not), comments removed first.
QVector<Uniform> declaredUniforms(const char* header) {
  QVector<Uniform> out;
  if (!header) return out;
  QString text = QString::fromUtf8(header);
  text.remove(QRegularExpression(QStringLiteral("/\\*.*?\\*/"), QRegularExpression::DotMatchesEverythingOption));
  text.remove(QRegularExpression(QStringLiteral("//[^\n]*")));
  static const QRegularExpression decl(QStringLiteral(
      "\\buniform\\s+(?:(?:lowp|mediump|highp)\\s+)?(\\w+)\\s+(\\w+)\\s*(?:\\[\\s*(\\d+)\\s*\\])?\\s*;"));
  static const std::map<QString, Uniform::Type> types = {
      {"bool", Uniform::Bool},   {"int", Uniform::Int},     {"uint", Uniform::UInt},   {"float", Uniform::Float},
      {"double", Uniform::Double}, {"bvec2", Uniform::BVec2}, {"bvec3", Uniform::BVec3}, {"bvec4", Uniform::BVec4},
      {"ivec2", Uniform::IVec2}, {"ivec3", Uniform::IVec3}, {"ivec4", Uniform::IVec4}, {"uvec2", Uniform::UVec2},
      {"uvec3", Uniform::UVec3}, {"uvec4", Uniform::UVec4}, {"vec2", Uniform::Vec2},   {"vec3", Uniform::Vec3},
      {"vec4", Uniform::Vec4},   {"mat2", Uniform::Mat2},   {"mat3", Uniform::Mat3},   {"mat4", Uniform::Mat4},
      {"dmat2", Uniform::DMat2}, {"dmat3", Uniform::DMat3}, {"dmat4", Uniform::DMat4}};
  for (auto it = decl.globalMatch(text); it.hasNext();) {
    const QRegularExpressionMatch m = it.next();
    const auto type = types.find(m.captured(1));
    Uniform u(type == types.end() ? (m.captured(1).startsWith(QLatin1String("sampler")) ? Uniform::Sampler
                                                                                          : Uniform::Unknown)
                                  : type->second,
              m.captured(3).isEmpty() ? 1 : m.captured(3).toInt());
    u.name = m.captured(2).toUtf8();
    out.append(u);
  }
  return out;
}

struct PlaneTexture {
  GLuint id = 0;
  GLenum target = 0;
  int width = 0;
  int height = 0;
  GLint internalFormat = 0;
  // False for a texture an interop handed back in place of ours: adopted as the plane's texture
  // for later maps, never deleted or written by us.
  bool owned = true;
};

}  // namespace

class OpenGLVideoPrivate {
 public:
  // Drawing state.
  VideoFrame current;
  VideoFrame shown;  // drawn last; kept until `current` has been drawn
  quint64 uploadedSerial = 0;
  quint64 lastDrawnSerial = 0;
  std::atomic<quint64> drawnFrames{0};

  // GL objects of `ctx`.
  QPointer<QOpenGLContext> ctx;
  QObject ctxGuard;  // receiver of ctx's aboutToBeDestroyed
  QOpenGLFunctions* f = nullptr;
  bool es = false;
  bool core = false;
  bool hasRG = false;
  bool hasRowLength = false;
  bool hasRect = false;
  GLint maxTextureSize = 0;  // of the context (rectangle textures have their own limit)
  GLint maxRectTextureSize = 0;
  bool warnedSize = false;
  // Desktop GL: the size an interop really gave a texture it filled (it may exceed the plane).
  void (*getTexLevelParameteriv)(GLenum, GLint, GLenum, GLint*) = nullptr;
  bool warnedRect = false;
  bool warnedFormat = false;
  bool warnedMap = false;
  // Two sets, so that the road a frame takes never leaves the other road a texture it cannot trust:
  // an interop may re-specify the texture it is given (size, format, a registration with the
  // decoder's surface) or hand back its own, and a CPU frame after it must not be written into that.
  PlaneTexture tex[3];    // CPU uploads; our own, never handed to an interop
  PlaneTexture hwTex[3];  // maps: ours handed to the interop, or the interop's own adopted
  GLuint vbo = 0;
  std::unique_ptr<QOpenGLVertexArrayObject> vao;
  std::map<ProgramKey, std::unique_ptr<QOpenGLShaderProgram>> programs;
  // The uniforms the user shader's headers declare, per program (values kept between draws).
  std::map<ProgramKey, QVector<Uniform>> userUniforms;

  bool bindContext();
  void forgetGL(bool deleteObjects);
  QOpenGLShaderProgram* program(const ProgramKey& key, VideoShader* user, const Layout& layout);
  QByteArray vertexSource(const ProgramKey& key, VideoShader* user) const;
  QByteArray fragmentSource(const ProgramKey& key, VideoShader* user, const Layout& layout) const;
  QByteArray prologue(bool fragment, bool rect) const;
  bool ensureTexture(PlaneTexture& t, GLenum target, int w, int h, int bytesPerPixel);
  void adopt(PlaneTexture& t, GLuint name, GLenum target, int w, int h);
  bool upload(const VideoFrame& frame, GLenum target);
  void drawQuad(QOpenGLShaderProgram* prog, const QRectF& quad, const QPointF tc[4],
                const QMatrix4x4& m);

  // The steps of one draw (OpenGLVideo::render).
  struct SavedState {
    GLint vao = 0;
    bool blend = false;
  };
  struct Planes {
    int count = 0;
    bool rect = false;
    GLenum target = GL_TEXTURE_2D;
    GLuint names[3] = {0, 0, 0};
    QSizeF size[3];
    VideoSurfaceInteropPtr interop;  // set when the planes were mapped through it
    bool ready = false;
    // Planes sampled from part of a larger texture an interop gave (see samplePlaneParts).
    QVector2D scale[3] = {QVector2D(1, 1), QVector2D(1, 1), QVector2D(1, 1)};
    bool scaled = false;
  };
  SavedState saveAndSetUp(qreal opacity, bool translucent);
  void restore(const SavedState& saved);
  Planes uploadOrMap(const VideoFrame& frame, int planeCount);
  void samplePlaneParts(Planes& planes);
  void unmap(Planes& planes);
  bool drawPicture(const VideoFrame& frame, const Layout& layout, Planes& planes, VideoShader* user,
                   quint64 userSerial, const QRectF& visible, const QRectF& picture,
                   const OpenGLVideo::RenderOptions& o, const QMatrix4x4& itemToClip);
  void fillBackground(const OpenGLVideo::RenderOptions& o, const QRectF& target, const QRectF& visible,
                      bool pictureDrawn, const QMatrix4x4& itemToClip);
};

bool OpenGLVideoPrivate::bindContext() {
  QOpenGLContext* cur = QOpenGLContext::currentContext();
  if (!cur) return false;
  if (cur == ctx) return true;
  // A different context: the objects of the old one can't be deleted from here; they go with it.
  forgetGL(false);
  ctx = cur;
  QObject::connect(cur, &QOpenGLContext::aboutToBeDestroyed, &ctxGuard,
                   [this] { forgetGL(QOpenGLContext::currentContext() == ctx); }, Qt::DirectConnection);
  f = cur->functions();
  es = cur->isOpenGLES();
  const QSurfaceFormat sf = cur->format();
  const int ver = sf.majorVersion() * 10 + sf.minorVersion();
  core = !es && sf.profile() == QSurfaceFormat::CoreProfile && ver >= 32;
  hasRG = ver >= 30 || (!es && cur->hasExtension("GL_ARB_texture_rg"));
  hasRowLength = !es || ver >= 30 || cur->hasExtension("GL_EXT_unpack_subimage");
  hasRect = !es && (ver >= 31 || cur->hasExtension("GL_ARB_texture_rectangle"));
  f->glGetIntegerv(GL_MAX_TEXTURE_SIZE, &maxTextureSize);
  maxRectTextureSize = maxTextureSize;
  if (hasRect) f->glGetIntegerv(GL_MAX_RECTANGLE_TEXTURE_SIZE, &maxRectTextureSize);
  getTexLevelParameteriv = es ? nullptr
                              : reinterpret_cast<void (*)(GLenum, GLint, GLenum, GLint*)>(
                                    cur->getProcAddress("glGetTexLevelParameteriv"));
  return true;
}

void OpenGLVideoPrivate::forgetGL(bool deleteObjects) {
  if (deleteObjects && f) {
    for (PlaneTexture& t : tex) {
      if (t.id) f->glDeleteTextures(1, &t.id);
    }
    for (PlaneTexture& t : hwTex) {
      if (t.id && t.owned) f->glDeleteTextures(1, &t.id);
    }
    if (vbo) f->glDeleteBuffers(1, &vbo);
    if (vao) vao->destroy();
  }
  for (PlaneTexture& t : tex) t = PlaneTexture();
  for (PlaneTexture& t : hwTex) t = PlaneTexture();
  vbo = 0;
  vao.reset();
  programs.clear();  // Qt defers the deletion of programs whose context isn't current
  userUniforms.clear();
  uploadedSerial = 0;
  if (ctx) QObject::disconnect(ctx, nullptr, &ctxGuard, nullptr);
  ctx = nullptr;
  f = nullptr;
}

QByteArray OpenGLVideoPrivate::prologue(bool fragment, bool rect) const {
  QByteArray s;
  if (es) {
    s += "#version 100\n";
    s += fragment ? "#ifdef GL_FRAGMENT_PRECISION_HIGH\nprecision highp float;\n#else\nprecision mediump float;\n#endif\n"
                  : "precision highp float;\n";
    s += "#define texture texture2D\n";
  } else if (core) {
    s += "#version 150\n";
    s += fragment ? "#define varying in\nout vec4 qtav_FragColor;\n" : "#define attribute in\n#define varying out\n";
    if (rect) s += "#define sampler2D sampler2DRect\n";
    s += "#define texture2D texture\n";
  } else {
    s += "#version 120\n";
    if (rect) {
      s += "#extension GL_ARB_texture_rectangle : enable\n#define sampler2D sampler2DRect\n";
      s += "#define texture2D texture2DRect\n#define texture texture2DRect\n";
    } else {
      s += "#define texture texture2D\n";
    }
  }
  return s;
}

QByteArray OpenGLVideoPrivate::vertexSource(const ProgramKey& key, VideoShader* user) const {
  QByteArray s = prologue(false, key.rect);
  if (key.rect || key.scaled) s += "#define MULTI_COORD\n";
  s += "attribute vec4 a_Position;\n"
       "attribute vec2 a_TexCoords;\n"
       "uniform mat4 u_Matrix;\n"
       "uniform vec2 u_vertexTextureSize[3];\n"
       "varying vec2 v_TexCoords0;\n"
       "varying vec2 v_TexCoords1;\n"
       "varying vec2 v_TexCoords2;\n";
  if (user) {
    if (const char* h = user->userShaderHeader(QOpenGLShader::Vertex)) s += QByteArray(h) + "\n";
  }
  s += "void main() {\n"
       "  gl_Position = u_Matrix * a_Position;\n"
       "#ifdef MULTI_COORD\n"
       "  v_TexCoords0 = a_TexCoords * u_vertexTextureSize[0];\n"
       "  v_TexCoords1 = a_TexCoords * u_vertexTextureSize[1];\n"
       "  v_TexCoords2 = a_TexCoords * u_vertexTextureSize[2];\n"
       "#else\n"
       "  v_TexCoords0 = a_TexCoords;\n"
       "  v_TexCoords1 = a_TexCoords;\n"
       "  v_TexCoords2 = a_TexCoords;\n"
       "#endif\n"
       "}\n";
  return s;
}

QByteArray OpenGLVideoPrivate::fragmentSource(const ProgramKey& key, VideoShader* user,
                                              const Layout& layout) const {
  QByteArray s = prologue(true, key.rect);
  if (key.kind == Kind::Fill) {
    s += "uniform vec4 u_color;\nvoid main() {\n  gl_FragColor = u_color;\n}\n";
    return s;
  }
  // Two templates, as the player library has them: planar formats declare three samplers and
  // per-plane coordinates only with MULTI_COORD; packed ones one sampler and one coordinate set.
  // The uniform arrays have one element per plane and follow the user header, so a user shader
  // that reads a plane the format lacks, or coordinates the template lacks, fails here as there.
  if (key.rect || key.scaled) s += "#define MULTI_COORD\n";
  if (key.planes == 2) s += "#define IS_BIPLANE\n";
  const bool planar = key.planes > 1;
  if (planar) {
    s += "uniform sampler2D u_Texture0;\n"
         "uniform sampler2D u_Texture1;\n"
         "uniform sampler2D u_Texture2;\n"
         "varying vec2 v_TexCoords0;\n"
         "#ifdef MULTI_COORD\n"
         "varying vec2 v_TexCoords1;\n"
         "varying vec2 v_TexCoords2;\n"
         "#else\n"
         "#define v_TexCoords1 v_TexCoords0\n"
         "#define v_TexCoords2 v_TexCoords0\n"
         "#endif\n"
         "uniform float u_opacity;\n"
         "uniform mat4 u_colorMatrix;\n";
  } else {
    s += "uniform sampler2D u_Texture0;\n"
         "varying vec2 v_TexCoords0;\n"
         "uniform mat4 u_colorMatrix;\n"
         "uniform float u_opacity;\n";
  }
  if (user) {
    if (const char* h = user->userShaderHeader(QOpenGLShader::Fragment)) s += QByteArray(h) + "\n";
  }
  const QByteArray n = QByteArray::number(qMax(key.planes, 1));
  s += "uniform vec2 u_texelSize[" + n + "];\nuniform vec2 u_textureSize[" + n + "];\n";
  if (const char* sample = user ? user->userSample() : nullptr) {
    s += QByteArray(sample) + "\n";
  } else {
    s += "vec4 sample2d(sampler2D tex, vec2 pos, int plane) {\n  return texture(tex, pos);\n}\n";
  }
  // The frame's colour matrix written into the program rather than read from u_colorMatrix: a
  // software rasteriser folds the constant (zero terms, the fixed last row) into far less work per
  // pixel. u_colorMatrix stays declared and set for user code.
  if (key.swizzle.contains(':')) s += "uniform vec4 qtav_background;\n";
  s += "const mat4 qtav_colorMatrix = mat4(";
  const QMatrix4x4 colorMatrix = colorMatrixOf(key.color);
  for (int i = 0; i < 16; ++i) {
    QByteArray v = QByteArray::number(double(colorMatrix.constData()[i]), 'g', 9);
    if (!v.contains('.') && !v.contains('e')) v += ".0";
    s += (i ? ", " : "") + v;
  }
  s += ");\n";
  s += "void main() {\n";
  if (user) {
    if (const char* pre = user->userPreSample()) s += QByteArray(pre) + "\n";
  }
  const char* lum = "r";
  const QByteArray uv = (es && !hasRG) ? (layout.swizzle == QByteArray("gr") ? "ar" : "ra")
                                       : QByteArray(layout.swizzle);
  switch (key.kind) {
    case Kind::Planar:
      s += QByteArray("  vec4 c = qtav_colorMatrix * vec4(sample2d(u_Texture0, v_TexCoords0, 0).") + lum +
           ", sample2d(u_Texture1, v_TexCoords1, 1)." + lum + ", sample2d(u_Texture2, v_TexCoords2, 2)." + lum +
           ", 1.0);\n";
      break;
    case Kind::Gray:
      s += QByteArray("  vec4 c = qtav_colorMatrix * vec4(sample2d(u_Texture0, v_TexCoords0, 0).") + lum +
           ", 128.0 / 255.0, 128.0 / 255.0, 1.0);\n";
      break;
    case Kind::BiPlanar:
      s += QByteArray("  vec4 c = qtav_colorMatrix * vec4(sample2d(u_Texture0, v_TexCoords0, 0).") + lum +
           ", sample2d(u_Texture1, v_TexCoords1, 1)." + uv + ", 1.0);\n";
      break;
    case Kind::Packed:
    case Kind::Fill: {
      const QList<QByteArray> parts = key.swizzle.split(':');
      s += "  vec4 t = sample2d(u_Texture0, v_TexCoords0, 0);\n"
           "  vec4 c = qtav_colorMatrix * vec4(t." + parts[0] + ", 1.0);\n";
      if (parts.size() > 1) {
        // Over the background, as the player library draws it (background, then the picture
        // blended), and only then the item's opacity; premultiplied, like every colour written here.
        s += "  float a = clamp(t." + parts[1] + ", 0.0, 1.0);\n"
             "  c = vec4(clamp(c.rgb, 0.0, 1.0) * a, a) + qtav_background * (1.0 - a);\n";
      }
      break;
    }
  }
  s += "  gl_FragColor = clamp(c, 0.0, 1.0) * u_opacity;\n";
  if (user) {
    if (const char* post = user->userPostProcess()) s += QByteArray(post) + "\n";
  }
  s += "}\n";
  return s;
}

QOpenGLShaderProgram* OpenGLVideoPrivate::program(const ProgramKey& key, VideoShader* user,
                                                  const Layout& layout) {
  auto it = programs.find(key);
  if (it != programs.end()) return it->second.get();
  auto prog = std::make_unique<QOpenGLShaderProgram>();
  QByteArray vs = vertexSource(key, key.kind == Kind::Fill ? nullptr : user);
  QByteArray fs = fragmentSource(key, key.kind == Kind::Fill ? nullptr : user, layout);
  if (core) fs.replace("gl_FragColor", "qtav_FragColor");
  bool ok = prog->addShaderFromSourceCode(QOpenGLShader::Vertex, vs) &&
            prog->addShaderFromSourceCode(QOpenGLShader::Fragment, fs);
  if (ok) {
    prog->bindAttributeLocation("a_Position", 0);
    prog->bindAttributeLocation("a_TexCoords", 1);
    ok = prog->link();
  }
  if (!ok) {
    qWarning("QtAV::OpenGLVideo: shader program failed: %s\n--- fragment ---\n%s", qPrintable(prog->log()),
             fs.constData());
    prog.reset();
  }
  if (prog && user && key.kind != Kind::Fill) {
    QVector<Uniform> uniforms;
    for (QOpenGLShader::ShaderType stage : {QOpenGLShader::Vertex, QOpenGLShader::Fragment}) {
      for (Uniform u : declaredUniforms(user->userShaderHeader(stage))) {
        u.location = prog->uniformLocation(u.name.constData());
        uniforms.append(u);
      }
    }
    userUniforms[key] = uniforms;
  }
  QOpenGLShaderProgram* raw = prog.get();
  programs.emplace(key, std::move(prog));  // a failed build is remembered as null, not retried per frame
  return raw;
}

bool OpenGLVideoPrivate::ensureTexture(PlaneTexture& t, GLenum target, int w, int h, int bytesPerPixel) {
  // Sizes beyond the context's limit are refused here: drivers are not all safe against them
  // (Mesa's software rasteriser overruns its stack for a width near INT_MAX).
  const GLint limit = target == GL_TEXTURE_RECTANGLE ? maxRectTextureSize : maxTextureSize;
  if (w < 1 || h < 1 || (limit > 0 && (w > limit || h > limit))) {
    if (!warnedSize) qWarning("QtAV::OpenGLVideo: a %dx%d plane is no texture size (limit %d)", w, h, int(limit));
    warnedSize = true;
    return false;
  }
  GLint internal = 0;
  GLenum format = 0;
  switch (bytesPerPixel) {
    case 1:
      internal = hasRG ? GL_R8 : GL_LUMINANCE;
      format = hasRG ? GL_RED : GL_LUMINANCE;
      break;
    case 2:
      internal = hasRG ? GL_RG8 : GL_LUMINANCE_ALPHA;
      format = hasRG ? GL_RG : GL_LUMINANCE_ALPHA;
      break;
    case 3:
      internal = (es && !hasRG) ? GL_RGB : GL_RGB8;
      format = GL_RGB;
      break;
    case 4:
      internal = (es && !hasRG) ? GL_RGBA : GL_RGBA8;
      format = GL_RGBA;
      break;
    default:
      return false;
  }
  if (!t.owned) {
    // The interop's texture stays the plane's while the target is the same and the name is still a
    // texture (the interop deletes it when it goes); it decides the texture's size.
    if (t.target == target && f->glIsTexture(t.id)) return true;
    t = PlaneTexture();
  }
  if (t.id && t.target == target && t.width == w && t.height == h && t.internalFormat == internal) {
    return true;
  }
  if (t.id && t.target != target) {
    f->glDeleteTextures(1, &t.id);
    t.id = 0;
  }
  if (!t.id) f->glGenTextures(1, &t.id);
  t.target = target;
  t.width = w;
  t.height = h;
  t.internalFormat = internal;
  f->glBindTexture(target, t.id);
  f->glTexParameteri(target, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  f->glTexParameteri(target, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  f->glTexParameteri(target, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  f->glTexParameteri(target, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  f->glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  f->glTexImage2D(target, 0, internal, w, h, 0, format, GL_UNSIGNED_BYTE, nullptr);
  f->glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  if (&t >= tex && &t < tex + 3) uploadedSerial = 0;
  return true;
}

// An interop wrote a texture of its own in place of ours: it becomes the plane's texture for the
// maps that follow, and ours goes, as the player library does.
void OpenGLVideoPrivate::adopt(PlaneTexture& t, GLuint name, GLenum target, int w, int h) {
  if (t.id == name) return;
  if (t.id && t.owned) f->glDeleteTextures(1, &t.id);
  t = PlaneTexture();
  t.id = name;
  t.target = target;
  t.width = w;
  t.height = h;
  t.owned = false;
}

namespace {
GLenum uploadFormat(int bytesPerPixel, bool rg) {
  switch (bytesPerPixel) {
    case 1:
      return rg ? GL_RED : GL_LUMINANCE;
    case 2:
      return rg ? GL_RG : GL_LUMINANCE_ALPHA;
    case 3:
      return GL_RGB;
    default:
      return GL_RGBA;
  }
}
}  // namespace

// Into the plane textures the caller made (ensureTexture) for this frame.
bool OpenGLVideoPrivate::upload(const VideoFrame& frame, GLenum target) {
  const VideoFormat fmt = frame.format();
  const int planes = qMin(fmt.planeCount(), 3);
  for (int p = 0; p < planes; ++p) {
    if (!frame.constBits(p)) return false;
  }
  if (uploadedSerial == frame.serial()) return true;
  f->glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  for (int p = 0; p < planes; ++p) {
    const int w = frame.planeWidth(p);
    const int h = frame.planeHeight(p);
    const int bpp = fmt.bytesPerPixel(p);
    const int tight = w * bpp;
    const int pitch = frame.bytesPerLine(p) > 0 ? frame.bytesPerLine(p) : tight;
    const uchar* bits = frame.constBits(p);
    const GLenum format = uploadFormat(bpp, hasRG);
    f->glBindTexture(target, tex[p].id);
    if (pitch == tight) {
      f->glTexSubImage2D(target, 0, 0, 0, w, h, format, GL_UNSIGNED_BYTE, bits);
    } else if (hasRowLength && pitch % bpp == 0 && pitch > tight) {
      f->glPixelStorei(GL_UNPACK_ROW_LENGTH, pitch / bpp);
      f->glTexSubImage2D(target, 0, 0, 0, w, h, format, GL_UNSIGNED_BYTE, bits);
      f->glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    } else if (pitch > tight) {
      // No row length (ES 2.0): rows one by one, still straight from the frame's memory.
      for (int y = 0; y < h; ++y) {
        f->glTexSubImage2D(target, 0, 0, y, w, 1, format, GL_UNSIGNED_BYTE, bits + qint64(y) * pitch);
      }
    } else {
      f->glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
      return false;  // rows shorter than the picture
    }
  }
  f->glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  uploadedSerial = frame.serial();
  return true;
}

void OpenGLVideoPrivate::drawQuad(QOpenGLShaderProgram* prog, const QRectF& q, const QPointF tc[4],
                                  const QMatrix4x4& m) {
  const GLfloat v[16] = {
      GLfloat(q.left()),  GLfloat(q.top()),    GLfloat(tc[0].x()), GLfloat(tc[0].y()),
      GLfloat(q.right()), GLfloat(q.top()),    GLfloat(tc[1].x()), GLfloat(tc[1].y()),
      GLfloat(q.left()),  GLfloat(q.bottom()), GLfloat(tc[2].x()), GLfloat(tc[2].y()),
      GLfloat(q.right()), GLfloat(q.bottom()), GLfloat(tc[3].x()), GLfloat(tc[3].y()),
  };
  if (!vbo) f->glGenBuffers(1, &vbo);
  f->glBindBuffer(GL_ARRAY_BUFFER, vbo);
  f->glBufferData(GL_ARRAY_BUFFER, sizeof(v), v, GL_STREAM_DRAW);
  prog->setUniformValue("u_Matrix", m);
  f->glEnableVertexAttribArray(0);
  f->glEnableVertexAttribArray(1);
  f->glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 4 * sizeof(GLfloat), nullptr);
  f->glVertexAttribPointer(1, 2, GL_FLOAT, GL_FALSE, 4 * sizeof(GLfloat),
                           reinterpret_cast<const void*>(2 * sizeof(GLfloat)));
  f->glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
  f->glDisableVertexAttribArray(0);
  f->glDisableVertexAttribArray(1);
  f->glBindBuffer(GL_ARRAY_BUFFER, 0);
}

OpenGLVideo::OpenGLVideo() : d_(new OpenGLVideoPrivate) {}

OpenGLVideo::~OpenGLVideo() {
  if (d_->ctx) d_->forgetGL(QOpenGLContext::currentContext() == d_->ctx);
}

void OpenGLVideo::setUserShader(VideoShader* shader) {
  std::lock_guard<std::mutex> lock(shaderMutex_);
  if (userShader_ == shader) return;
  userShader_ = shader;
  ++userShaderSerial_;  // a new program even when a new shader reuses a deleted one's address
}

VideoShader* OpenGLVideo::userShader() const {
  std::lock_guard<std::mutex> lock(shaderMutex_);
  return userShader_;
}

void OpenGLVideo::setCurrentFrame(const VideoFrame& frame) { d_->current = frame; }

bool OpenGLVideo::isSupported(VideoFormat::PixelFormat pixfmt) {
  return pixfmt != VideoFormat::Format_Invalid && layoutOf(VideoFormat(pixfmt)).supported;
}

void OpenGLVideo::fill(const QColor& color) {
  QOpenGLContext* ctx = QOpenGLContext::currentContext();
  if (!ctx) return;
  QOpenGLFunctions* f = ctx->functions();
  f->glClearColor(float(color.redF()), float(color.greenF()), float(color.blueF()), float(color.alphaF()));
  f->glClear(GL_COLOR_BUFFER_BIT);
}

quint64 OpenGLVideo::drawnFrameCount() const { return d_->drawnFrames.load(std::memory_order_relaxed); }

void OpenGLVideo::clearFrames() {
  d_->current = VideoFrame();
  d_->shown = VideoFrame();
}

void OpenGLVideo::resetGL() { d_->forgetGL(QOpenGLContext::currentContext() == d_->ctx); }

QRectF OpenGLVideo::videoRect(const QSizeF& target, const QSizeF& frame, qreal dar, int mode, int ratio,
                              int orientation) {
  if (target.isEmpty() || frame.isEmpty()) return QRectF();
  if (mode == 0) return QRectF(QPointF(0, 0), target);
  qreal a = dar > 0 ? dar : frame.width() / frame.height();
  if (orientation % 180 != 0) a = 1.0 / a;
  // Scale factors applied to a picture of width a and height 1.
  const qreal fit = qMin(target.width() / a, target.height());
  const qreal crop = qMax(target.width() / a, target.height());
  qreal s = fit;
  if (mode == 3) {
    s = crop;
  } else if (mode == 4) {
    const qreal t = qBound(0, ratio, 100) / 100.0;
    s = fit + (crop - fit) * t;
  }
  const QSizeF size(a * s, s);
  return QRectF(QPointF((target.width() - size.width()) / 2, (target.height() - size.height()) / 2), size);
}

namespace {

// Texture coordinates of the visible part's corners: screen position within the picture (u, v; v
// down), undo the mirror, then undo the counter-clockwise turn.
void visibleTexCoords(const QRectF& visible, const QRectF& picture, bool mirror, int orientation, QPointF tc[4]) {
  const QPointF corners[4] = {visible.topLeft(), visible.topRight(), visible.bottomLeft(), visible.bottomRight()};
  for (int i = 0; i < 4; ++i) {
    qreal u = (corners[i].x() - picture.left()) / picture.width();
    qreal v = (corners[i].y() - picture.top()) / picture.height();
    if (mirror) v = 1.0 - v;
    qreal s = u, t = v;
    switch (orientation) {
      case 90:  // the picture's top edge is on the left
        s = 1.0 - v, t = u;
        break;
      case 180:
        s = 1.0 - u, t = 1.0 - v;
        break;
      case 270:  // the picture's top edge is on the right
        s = v, t = 1.0 - u;
        break;
      default:
        break;
    }
    tc[i] = QPointF(s, t);
  }
}

}  // namespace

OpenGLVideoPrivate::SavedState OpenGLVideoPrivate::saveAndSetUp(qreal opacity, bool translucent) {
  SavedState saved;
  if (core) {
    f->glGetIntegerv(GL_VERTEX_ARRAY_BINDING, &saved.vao);
    if (!vao) {
      vao = std::make_unique<QOpenGLVertexArrayObject>();
      vao->create();
    }
    vao->bind();
  }
  saved.blend = opacity < 1.0 || translucent;
  if (saved.blend) {
    f->glEnable(GL_BLEND);
    f->glBlendFunc(GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
  } else {
    f->glDisable(GL_BLEND);
  }
  return saved;
}

void OpenGLVideoPrivate::restore(const SavedState& saved) {
  f->glUseProgram(0);
  f->glActiveTexture(GL_TEXTURE0);
  if (saved.blend) f->glDisable(GL_BLEND);
  if (core) {
    vao->release();
    if (saved.vao) ctx->extraFunctions()->glBindVertexArray(GLuint(saved.vao));
  }
}

// The background goes only where the picture isn't (no overdraw): all of the target when nothing
// was drawn, else the bars around the picture.
void OpenGLVideoPrivate::fillBackground(const OpenGLVideo::RenderOptions& o, const QRectF& target,
                                        const QRectF& visible, bool pictureDrawn, const QMatrix4x4& itemToClip) {
  if (!o.fillBackground) return;
  QRectF parts[4];
  int n = 0;
  if (!pictureDrawn) {
    parts[n++] = target;
  } else {
    parts[n++] = QRectF(target.left(), target.top(), target.width(), visible.top() - target.top());
    parts[n++] = QRectF(target.left(), visible.bottom(), target.width(), target.bottom() - visible.bottom());
    parts[n++] = QRectF(target.left(), visible.top(), visible.left() - target.left(), visible.height());
    parts[n++] = QRectF(visible.right(), visible.top(), target.right() - visible.right(), visible.height());
  }
  static const QPointF none[4];
  QOpenGLShaderProgram* fp = nullptr;
  for (int i = 0; i < n; ++i) {
    if (parts[i].width() <= 0 || parts[i].height() <= 0) continue;
    if (!fp) {
      fp = program(ProgramKey{Kind::Fill, QByteArray(), false, 0, 0, false, 0}, nullptr, Layout());
      if (!fp) return;
      fp->bind();
      const QColor c = o.background;
      const float a = float(c.alphaF() * o.opacity);
      fp->setUniformValue("u_color", QVector4D(float(c.redF()) * a, float(c.greenF()) * a, float(c.blueF()) * a, a));
    }
    drawQuad(fp, parts[i], none, itemToClip);
  }
}

// Textures for every plane, then the CPU planes uploaded into them — they win whenever plane 0 has
// bits — or, for a frame without them, every plane mapped through the frame's interop: 1, 2, ..., 0,
// each into its texture or replaced by the interop's.
OpenGLVideoPrivate::Planes OpenGLVideoPrivate::uploadOrMap(const VideoFrame& frame, int planeCount) {
  Planes planes;
  planes.count = planeCount;
  const VideoFormat fmt = frame.format();
  planes.rect = frame.metaData(QStringLiteral("target")).toByteArray().toLower() == "rect";
  if (planes.rect && !hasRect) {
    if (!warnedRect) qWarning("QtAV::OpenGLVideo: rectangle textures unavailable, using 2D textures");
    warnedRect = true;
    planes.rect = false;
  }
  planes.target = planes.rect ? GL_TEXTURE_RECTANGLE : GL_TEXTURE_2D;
  const bool cpu = frame.constBits(0) != nullptr;
  PlaneTexture* set = cpu ? tex : hwTex;
  bool ready = true;
  for (int p = 0; p < planeCount && ready; ++p) {
    ready = ensureTexture(set[p], planes.target, frame.planeWidth(p), frame.planeHeight(p), fmt.bytesPerPixel(p));
    planes.names[p] = set[p].id;
    planes.size[p] = QSizeF(frame.planeWidth(p), frame.planeHeight(p));
  }
  const VideoSurfaceInteropPtr interop =
      cpu ? VideoSurfaceInteropPtr() : frame.metaData(QStringLiteral("surface_interop")).value<VideoSurfaceInteropPtr>();
  if (ready && cpu) {
    ready = upload(frame, planes.target);
  } else if (ready && interop) {
    planes.interop = interop;
    for (int i = 0; i < planeCount; ++i) {
      const int p = (i + 1) % planeCount;
      const GLuint given = planes.names[p];
      if (!interop->map(GLTextureSurface, fmt, &planes.names[p], p)) {
        if (!warnedMap) qWarning("QtAV::OpenGLVideo: map hw surface error");
        warnedMap = true;
      } else if (planes.names[p] != given) {
        adopt(hwTex[p], planes.names[p], planes.target, frame.planeWidth(p), frame.planeHeight(p));
      }
    }
  } else if (ready) {
    ready = false;  // no planes and nothing to map them from
  }
  planes.ready = ready;
  if (ready && planes.interop && !planes.rect) samplePlaneParts(planes);
  return planes;
}

// An interop that shares a surface into our texture gives it the surface's size, which may be larger
// than the plane (chroma in the corner of a frame-sized texture): sample only the plane's part.
void OpenGLVideoPrivate::samplePlaneParts(Planes& planes) {
  if (!getTexLevelParameteriv) return;
  for (int p = 0; p < planes.count; ++p) {
    GLint tw = 0, th = 0;
    f->glBindTexture(GL_TEXTURE_2D, planes.names[p]);
    getTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &tw);
    getTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, &th);
    const qreal w = planes.size[p].width(), h = planes.size[p].height();
    if (tw > w || th > h) {
      planes.scale[p] = QVector2D(tw > w ? float(w / tw) : 1.f, th > h ? float(h / th) : 1.f);
      planes.scaled = true;
    }
  }
  f->glBindTexture(GL_TEXTURE_2D, 0);
}

// Every plane is unmapped after the draw, in the order it was mapped, failed maps included.
void OpenGLVideoPrivate::unmap(Planes& planes) {
  if (!planes.interop) return;
  for (int i = 0; i < planes.count; ++i) planes.interop->unmap(&planes.names[(i + 1) % planes.count]);
}

bool OpenGLVideoPrivate::drawPicture(const VideoFrame& frame, const Layout& layout, Planes& planes,
                                     VideoShader* user, quint64 userSerial, const QRectF& visible,
                                     const QRectF& picture, const OpenGLVideo::RenderOptions& o,
                                     const QMatrix4x4& itemToClip) {
  const bool mapped = bool(planes.interop);
  const int n = planes.count;
  // Textures an interop filled hold their colour in the natural order; uploaded ones hold the
  // frame's bytes.
  QByteArray swizzle = layout.kind == Kind::Packed && mapped ? QByteArray("rgb") : QByteArray(layout.swizzle);
  if (layout.alpha) swizzle += QByteArray(":") + (mapped ? "a" : layout.alpha);
  const ProgramKey key{layout.kind, swizzle, planes.rect, n, user ? userSerial : 0, planes.scaled,
                       colorKeyOf(frame, layout)};
  if (user) {  // as the player library does, before the shader texts are asked for
    user->format_ = frame.format();
    user->target_ = int(planes.target);
  }
  QOpenGLShaderProgram* prog = program(key, user, layout);
  if (!prog) return false;
  prog->bind();
  for (int p = 0; p < 3; ++p) {
    f->glActiveTexture(GL_TEXTURE0 + p);
    // A two-plane format binds its chroma plane to unit 2 as well.
    f->glBindTexture(planes.target, planes.names[qMin(p, n - 1)]);
    if (mapped) {
      f->glTexParameteri(planes.target, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
      f->glTexParameteri(planes.target, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    }
  }
  QVector2D ts[3];
  QVector2D texel[3];
  for (int p = 0; p < n; ++p) {
    ts[p] = QVector2D(float(planes.size[p].width()), float(planes.size[p].height()));
    texel[p] = QVector2D(1.0f / ts[p].x(), 1.0f / ts[p].y());
  }
  QVector2D vts[3] = {ts[0], ts[qMin(1, n - 1)], ts[qMin(2, n - 1)]};
  if (planes.scaled) {
    for (int p = 0; p < 3; ++p) vts[p] = planes.scale[qMin(p, n - 1)];
  }
  prog->setUniformValueArray("u_textureSize", ts, n);
  prog->setUniformValueArray("u_texelSize", texel, n);
  prog->setUniformValueArray("u_vertexTextureSize", vts, 3);
  prog->setUniformValue("u_Texture0", 0);
  if (n > 1) {
    prog->setUniformValue("u_Texture1", 1);
    prog->setUniformValue("u_Texture2", 2);
  }
  prog->setUniformValue("u_opacity", GLfloat(o.opacity));
  if (layout.alpha) {
    const QColor c = o.background;
    const float a = o.fillBackground ? float(c.alphaF()) : 0.f;
    prog->setUniformValue("qtav_background", QVector4D(float(c.redF()) * a, float(c.greenF()) * a, float(c.blueF()) * a, a));
  }
  prog->setUniformValue("u_colorMatrix", colorMatrixOf(key.color));
  if (user) {
    user->program_ = prog;
    if (!user->setUserUniformValues()) {
      auto it = userUniforms.find(key);
      if (it != userUniforms.end()) {
        for (Uniform& u : it->second) {
          user->setUserUniformValue(u);
          if (u.dirty) u.setGL();
        }
      }
    }
    user->program_ = nullptr;
  }
  QPointF tc[4];
  visibleTexCoords(visible, picture, o.mirror, o.orientation, tc);
  drawQuad(prog, visible, tc, itemToClip);
  if (frame.serial() != lastDrawnSerial) {
    lastDrawnSerial = frame.serial();
    drawnFrames.fetch_add(1, std::memory_order_relaxed);
  }
  for (int p = 2; p >= 0; --p) {
    f->glActiveTexture(GL_TEXTURE0 + p);
    f->glBindTexture(planes.target, 0);
  }
  return true;
}

bool OpenGLVideo::render(const QRectF& target, const QMatrix4x4& itemToClip, const RenderOptions& o) {
  OpenGLVideoPrivate& d = *d_;
  if (!d.bindContext()) return false;
  // Read once per draw, as the player library does; whoever replaces the shader must not delete
  // the old one while a draw may still use it.
  VideoShader* user = nullptr;
  quint64 userSerial = 0;
  {
    std::lock_guard<std::mutex> lock(shaderMutex_);
    user = userShader_;
    userSerial = userShaderSerial_;
  }
  const VideoFrame frame = d.current;
  const VideoFormat fmt = frame.format();
  const QRectF picture = frame.isValid()
                             ? videoRect(target.size(), QSizeF(frame.size()), frame.displayAspectRatio(),
                                         o.aspectMode, o.ratio, o.orientation)
                                   .translated(target.topLeft())
                             : QRectF();
  const QRectF visible = picture.intersected(target);
  const Layout layout = layoutOf(fmt);
  const int planeCount = layout.supported ? qMin(fmt.planeCount(), 3) : 0;
  // A picture with alpha is blended over the background in its program, so the result is only
  // translucent where the background is, or with no background at all.
  const bool translucent = layout.alpha && (!o.fillBackground || o.background.alpha() < 255);
  const OpenGLVideoPrivate::SavedState saved = d.saveAndSetUp(o.opacity, translucent);

  bool drawn = false;
  if (frame.isValid() && !visible.isEmpty() && planeCount > 0) {
    OpenGLVideoPrivate::Planes planes = d.uploadOrMap(frame, planeCount);
    if (planes.ready)
      drawn = d.drawPicture(frame, layout, planes, user, userSerial, visible, picture, o, itemToClip);
    d.unmap(planes);
  } else if (frame.isValid() && planeCount == 0 && !d.warnedFormat) {
    qWarning("QtAV::OpenGLVideo: pixel format %d is not drawn", fmt.pixelFormatFFmpeg());
    d.warnedFormat = true;
  }
  d.fillBackground(o, target, visible, drawn, itemToClip);

  d.restore(saved);
  // The frame just drawn replaces the one shown before; the old one (and its surface) goes now.
  if (d.shown.serial() != frame.serial()) d.shown = frame;
  return drawn || !frame.isValid();
}

}  // namespace QtAV
