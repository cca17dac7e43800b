#pragma once
// The perspective warp of the render targets: a QtAV user shader that maps each texture coordinate
// through a 3x3 matrix and paints dark grey where the warped point leaves the picture, and the
// shader step that installs, resets or removes it on a target's renderer.
//
// Threads: setMatrix() on the GUI thread (the shader step); QtAV calls the hooks on its GL thread,
// which for a QML renderer is the render thread, so the matrix is guarded.

#include <QtAV/VideoShader.h>

#include <mutex>

#include "ovkglobal.h"

struct TxVideoFramePacket;
namespace QtAV {
class OpenGLVideo;
}

class OVK_EXPORT TxShader : public QtAV::VideoShader {
 public:
  TxShader();
  ~TxShader() override;

  const char* userShaderHeader(QOpenGLShader::ShaderType type) const override;
  bool setUserUniformValues() override;
  const char* userSample() const override;
  const char* userPreSample() const override;

  // 9 floats, column-major (the first three are the first column).
  void setMatrix(const float matrix[9]);
  void setIdentity();
  void matrix(float out[9]) const;

 private:
  mutable std::mutex mutex_;  // guards: matrix_
  float matrix_[9];
};

namespace ovk {

// The shader step of a target's postProcessVideoFrame (GUI thread). `selfShader` is the target's
// flag (set by the first frame with a matrix, never cleared); `target` names the target in messages.
// Installs a TxShader for a frame with a perspective matrix, resets it to the identity for frames
// without one once the flag is set, and uninstalls and deletes a user shader that is not a TxShader.
OVK_EXPORT void applyPerspectiveShader(QtAV::OpenGLVideo* gl, const TxVideoFramePacket& packet,
                                       bool& selfShader, const void* target);

// Uninstalls and deletes the renderer's user shader (teardown of a target).
OVK_EXPORT void removeUserShader(QtAV::OpenGLVideo* gl);

}  // namespace ovk
