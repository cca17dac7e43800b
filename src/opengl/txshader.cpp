#include "txshader.h"

#include <QOpenGLShaderProgram>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRunnable>

#include <QtAV/OpenGLVideo.h>
#include <ostrel/pmrvideoframecontext.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "logging.h"
#include "threadcheck.h"
#include "txvideoframedispatcher.h"

namespace {

constexpr float kIdentity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};

// Placed after the template's declarations and before its uniform arrays. The aliases are macros,
// so they name nothing until used: a local declared with a varying's name reads the varying in its
// own initialiser, and coordinates the template does not declare are never touched.
const char kFragmentHeader[] = R"(
uniform mat3 perspectiveTransform;
#define orgv_TexCoords0 v_TexCoords0
#define orgv_TexCoords1 v_TexCoords1
#define orgv_TexCoords2 v_TexCoords2
)";

// After the uniform arrays, which have one element per plane of the frame's format.
const char kSample[] = R"(
vec4 sample2d(sampler2D tex, vec2 pos, int p) {
  return texture(tex, pos);
}
vec2 perspectiveCoordTransform(vec2 origPos, int tid) {
  vec2 c = origPos;
#ifdef MULTI_COORD
  c = c / u_textureSize[tid];
#endif
  vec3 p = perspectiveTransform * vec3(c.x, c.y, 1.0);
  vec2 r = p.xy / p.z;
#ifdef MULTI_COORD
  r = r * u_textureSize[tid];
#endif
  return r;
}
)";

// First in main. Without MULTI_COORD every plane is sampled at v_TexCoords0 (the planar template's
// other coordinates are macros naming it), so moving it moves them all.
const char kPreSamplePlane0[] = R"(
  vec2 v_TexCoords0 = perspectiveCoordTransform(orgv_TexCoords0, 0);
#ifdef MULTI_COORD
  if (v_TexCoords0.x < 0.0 || v_TexCoords0.y < 0.0 ||
      v_TexCoords0.x > u_textureSize[0].x || v_TexCoords0.y > u_textureSize[0].y) {
#else
  if (v_TexCoords0.x < 0.0 || v_TexCoords0.y < 0.0 || v_TexCoords0.x > 1.0 || v_TexCoords0.y > 1.0) {
#endif
    gl_FragColor = vec4(0.15, 0.15, 0.15, 1.0) * u_opacity;
    return;
  }
)";

// A planar format with MULTI_COORD has coordinates of its own per plane.
const char kPreSampleMoreCoords[] = R"(
#ifdef MULTI_COORD
  vec2 v_TexCoords1 = perspectiveCoordTransform(orgv_TexCoords1, 1);
#ifdef IS_BIPLANE
  vec2 v_TexCoords2 = perspectiveCoordTransform(orgv_TexCoords2, 1);
#else
  vec2 v_TexCoords2 = perspectiveCoordTransform(orgv_TexCoords2, 2);
#endif
#endif
)";


}  // namespace

TxShader::TxShader() { std::copy(kIdentity, kIdentity + 9, matrix_); }

TxShader::~TxShader() = default;

const char* TxShader::userShaderHeader(QOpenGLShader::ShaderType type) const {
  if (type == QOpenGLShader::Vertex) return nullptr;
  return kFragmentHeader;
}

bool TxShader::setUserUniformValues() {
  QOpenGLShaderProgram* p = program();
  if (!p) return false;
  GLfloat m[3][3];
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (int column = 0; column < 3; ++column)
      for (int row = 0; row < 3; ++row) m[column][row] = matrix_[column * 3 + row];
  }
  p->setUniformValue("perspectiveTransform", m);
  return true;
}

const char* TxShader::userSample() const { return kSample; }

// The player library sets the frame's format before it asks for the shader texts.
// The packed template declares v_TexCoords0 only, with or without MULTI_COORD.
const char* TxShader::OVK_QTAV_PRESAMPLE_HOOK() const {
  static const QByteArray planar = QByteArray(kPreSamplePlane0) + kPreSampleMoreCoords;
  return videoFormat().planeCount() > 1 ? planar.constData() : kPreSamplePlane0;
}

void TxShader::setMatrix(const float matrix[9]) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::copy(matrix, matrix + 9, matrix_);
}

void TxShader::setIdentity() { setMatrix(kIdentity); }

void TxShader::matrix(float out[9]) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::copy(matrix_, matrix_ + 9, out);
}

namespace ovk {

// Runs on the render thread between frames; a window that goes away deletes its pending jobs, and
// the shader with them (no draw runs then either). Outside the anonymous namespace so that race
// reports name it (see .ci/tsan.supp).
class ShaderDeletionJob : public QRunnable {
 public:
  explicit ShaderDeletionJob(QtAV::VideoShader* shader) : shader_(shader) { handOff_.publish(); }
  void run() override {
    handOff_.receive();
    shader_.reset();
  }

 private:
  std::unique_ptr<QtAV::VideoShader> shader_;
  HandOff handOff_;  // made on the GUI thread, run on the render thread through Qt's job list
};

namespace {

void dropForeignShader(QtAV::OpenGLVideo* gl, QtAV::VideoShader* shader, const void* target, long long uid,
                       const ShaderDisposal& dispose) {
  LOGFMTE("we use self-shader but cannot cast shader to TxShader. %p,%lld", target, uid);
  gl->setUserShader(nullptr);
  dispose(shader);
}

}  // namespace

void deleteShaderNow(QtAV::VideoShader* shader) { delete shader; }

void deleteShaderBetweenFrames(QtAV::VideoShader* shader, QQuickItem* renderer) {
  if (!shader) return;
  QQuickWindow* win = renderer ? renderer->window() : nullptr;
  if (!win) {
    delete shader;
    return;
  }
  win->scheduleRenderJob(new ShaderDeletionJob(shader), QQuickWindow::BeforeSynchronizingStage);
  win->update();  // jobs run when the window next synchronises
}

void applyPerspectiveShader(QtAV::OpenGLVideo* gl, const TxVideoFramePacket& packet, bool& selfShader,
                            const void* target, const ShaderDisposal& dispose) {
  if (!gl || !packet.context) return;
  const VideoTransformData* td = packet.context->transform;
  const long long uid = packet.uid;
  if (td && td->kind == 0 && td->hasPerspective) {
    float matrix[9];
    std::copy(td->perspective, td->perspective + 9, matrix);
    QtAV::VideoShader* shader = gl->userShader();
    if (!shader) {
      shader = new TxShader;
      gl->setUserShader(shader);
    }
    selfShader = true;
    if (auto* own = dynamic_cast<TxShader*>(shader))
      own->setMatrix(matrix);
    else
      dropForeignShader(gl, shader, target, uid, dispose);
    return;
  }
  if (!selfShader) return;
  QtAV::VideoShader* shader = gl->userShader();
  if (!shader) {
    if (std::rand() % 30 == 0) LOGFMTW("we use self-shader but user-shader is null. %p,%lld", target, uid);
    return;
  }
  if (auto* own = dynamic_cast<TxShader*>(shader))
    own->setIdentity();
  else
    dropForeignShader(gl, shader, target, uid, dispose);
}

void removeUserShader(QtAV::OpenGLVideo* gl, const ShaderDisposal& dispose) {
  if (!gl) return;
  QtAV::VideoShader* shader = gl->userShader();
  gl->setUserShader(nullptr);
  if (shader) dispose(shader);
}

}  // namespace ovk
