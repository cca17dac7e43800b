#include "txshader.h"

#include <QOpenGLShaderProgram>

#include <QtAV/OpenGLVideo.h>
#include <ostrel/pmrvideoframecontext.h>

#include <algorithm>
#include <cstdlib>

#include "logging.h"
#include "txvideoframedispatcher.h"

namespace {

constexpr float kIdentity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};

// The original varyings stay reachable through functions, so locals named like the varyings
// (declared by the pre-sampling text) do not hide them.
const char kFragmentHeader[] = R"(
uniform mat3 perspectiveTransform;
vec2 txOrigTexCoords0() { return v_TexCoords0; }
vec2 txOrigTexCoords1() { return v_TexCoords1; }
vec2 txOrigTexCoords2() { return v_TexCoords2; }
#define orgv_TexCoords0 txOrigTexCoords0()
#define orgv_TexCoords1 txOrigTexCoords1()
#define orgv_TexCoords2 txOrigTexCoords2()
)";

// Uniform arrays are indexed with constants only: GLSL ES 1.00 guarantees nothing more.
const char kSample[] = R"(
vec4 sample2d(sampler2D tex, vec2 pos, int p) {
  return texture(tex, pos);
}
vec2 txTextureSize(int tid) {
  if (tid == 0) return u_textureSize[0];
  if (tid == 1) return u_textureSize[1];
  return u_textureSize[2];
}
vec2 perspectiveCoordTransform(vec2 origPos, int tid) {
  vec2 c = origPos;
#ifdef MULTI_COORD
  c = c / txTextureSize(tid);
#endif
  vec3 p = perspectiveTransform * vec3(c.x, c.y, 1.0);
  vec2 r = p.xy / p.z;
#ifdef MULTI_COORD
  r = r * txTextureSize(tid);
#endif
  return r;
}
)";

const char kPreSample[] = R"(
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

const char* TxShader::userPreSample() const { return kPreSample; }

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

namespace {

void dropForeignShader(QtAV::OpenGLVideo* gl, QtAV::VideoShader* shader, const void* target, long long uid) {
  LOGFMTE("we use self-shader but cannot cast shader to TxShader. %p,%lld", target, uid);
  gl->setUserShader(nullptr);
  delete shader;
}

}  // namespace

void applyPerspectiveShader(QtAV::OpenGLVideo* gl, const TxVideoFramePacket& packet, bool& selfShader,
                            const void* target) {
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
      dropForeignShader(gl, shader, target, uid);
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
    dropForeignShader(gl, shader, target, uid);
}

void removeUserShader(QtAV::OpenGLVideo* gl) {
  if (!gl) return;
  QtAV::VideoShader* shader = gl->userShader();
  gl->setUserShader(nullptr);
  delete shader;
}

}  // namespace ovk
