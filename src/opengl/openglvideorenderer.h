#pragma once
// Draws the current frame of a VideoRenderer with OpenGL or OpenGL ES inside the Qt Quick scene
// graph: the frame's planes go into textures, a fragment program converts them to RGB, and one quad
// covers the whole item (stretched; no rotation or mirroring).
//
// Formats: 0 (three single-channel planes), 23 (a luma plane and an interleaved two-channel chroma
// plane) and 28 (one four-channel plane), each with a program of its own. YUV is converted with the
// same limited-range BT.601 coefficients as the Direct3D 11 renderer, so both backends agree.
//
// Threads: constructed, used and destroyed on the render thread with the window's context current.
// The constructor probes the context and writes a dump of it to the log.
//
// Per draw it sends only what changed: the quad's corners when the viewport changed, the matrix and
// opacity when they differ from what the program holds. The programs are made once per context and
// shared by every renderer on it (a wall of tiles is many renderers on one window's context; a
// software rasteriser keeps compiled code for each program).

#include <QOpenGLExtraFunctions>
#include <QString>

#include <atomic>
#include <memory>

#include <ovkcolor/yuvtorgb.h>

#include "ovkglobal.h"
#include "videorenderer.h"

class EGLFunctions;
class QOpenGLShaderProgram;
class QOpenGLVertexArrayObject;
class QOpenGLBuffer;

class OVK_TEST_EXPORT OpenGLVideoRenderer : public VideoRenderer, private QOpenGLExtraFunctions {
 public:
  OpenGLVideoRenderer();
  ~OpenGLVideoRenderer() override;

  bool IsInitialized() override;
  bool Initialize() override;
  void Uninitialize() override;
  void Render() override;
  // Paints the item opaque black (only the item: other items of the window stay as drawn).
  void Clear() override;

  bool ProbeContext();
  void LogContextInfo();
  QString BuildShaderHeader() const;
  // The planar program's sources.
  void GetShaderSources(QString& vertex, QString& fragment) const;
  // The sources of the program for a software format (0, 23, 28), or of the black fill (-1).
  void GetShaderSources(int format, QString& vertex, QString& fragment) const;

  // Version probing from the context's strings (GL_VERSION, GL_SHADING_LANGUAGE_VERSION).
  struct ContextVersions {
    bool isES = false;
    int glVersion = 0;    // (major * 10 + minor) * 10
    int glslVersion = 0;  // 100, 120 ... 440, or 300 for ES 3
  };
  static bool ParseContextVersions(bool isES, const char* glVersion, const char* glslVersion,
                                   ContextVersions& out);
  static QString BuildShaderHeader(bool isES, int glslVersion);

  bool IsES() const { return isES_; }
  int GLVersion() const { return glVersion_; }
  int GLSLVersion() const { return glslVersion_; }

  // The texture step of a pass: (re)creates one texture per plane of the current frame format.
  void CreateTextures();
  // Uploads the frame's planes into the textures made by CreateTextures(). False (logged) for a
  // frame without readable planes.
  bool UploadFrame(const TxVideoImageBuffer& frame);
  // Drains and logs the GL error queue.
  void CheckGLError(const char* where, int line, const char* extra);

 private:
  struct Program {
    QOpenGLShaderProgram* program = nullptr;
    int vertexIn = -1, colorIn = -1, textureIn = -1;
    int texY = 0, texU = 0, texV = 0;
    int matrix = -1, opacity = -1;
    bool linked = false;
    // YUV kinds: the colour conversion the program was built with (a constant of its text).
    bool hasColor = false;
    ovkcolor::YuvToRgb color{};
    // What the program's matrix and opacity uniforms hold now (any renderer of the context may
    // have set them last).
    bool uniformsKnown = false;
    float matrixValue[16] = {};
    float opacityValue = 0;
  };
  class ProgramCache;
  struct PlaneLayout {
    GLint internalFormat;
    GLenum format;
    int bytesPerPixel;
  };
  enum ProgramKind { kPlanar, kBiPlanar, kPacked, kBlack, kProgramKinds };

  static int ProgramKindOf(int format);
  static bool SameColor(const ovkcolor::YuvToRgb& a, const ovkcolor::YuvToRgb& b);
  bool BuildProgram(int kind, Program& p, const ovkcolor::YuvToRgb& color);
  static void ReleaseProgram(Program& p);
  // The context's program of `kind` for `color` (ignored by the kinds without a conversion), made
  // on first use.
  Program& ProgramFor(int kind, const ovkcolor::YuvToRgb& color);
  PlaneLayout LayoutOf(int plane) const;
  void PlaneSize(int plane, int& w, int& h) const;
  bool RedTextures() const;
  bool RowLengthSupported() const;
  void DrawQuad(Program& p, int textureCount);

  std::unique_ptr<EGLFunctions> egl_;
  bool isES_ = false;
  int glVersion_ = 0;
  int glslVersion_ = 0;
  bool functionsReady_ = false;
  std::atomic<bool> initialized_{false};
  std::shared_ptr<ProgramCache> programs_;  // this context's, shared with its other renderers
  QOpenGLVertexArrayObject* vao_ = nullptr;
  QOpenGLBuffer* vertexBuffer_ = nullptr;
  QOpenGLBuffer* indexBuffer_ = nullptr;
  // The viewport the vertex buffer's corners were written for (0 x 0: not written yet).
  int quadWidth_ = 0;
  int quadHeight_ = 0;
  bool vaoRecorded_ = false;  // the vertex array object holds the quad's attribute arrays
  GLuint textures_[4] = {0, 0, 0, 0};
  int textureCount_ = 0;
  int textureFormat_ = -1;  // software format the textures were made for
};
