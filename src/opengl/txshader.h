#pragma once
// The perspective warp of the render targets: a QtAV user shader that maps each texture coordinate
// through a 3x3 matrix and paints dark grey where the warped point leaves the picture, and the
// shader step that installs, resets or removes it on a target's renderer.
//
// Threads: setMatrix() on the GUI thread (the shader step); QtAV calls the hooks on its GL thread,
// which for a QML renderer is the render thread, so the matrix is guarded.

#include <QtAV/VideoShader.h>

#include <functional>
#include <mutex>

#include "ovkglobal.h"
#include "qtavbuild.h"

struct TxVideoFramePacket;
class QQuickItem;
namespace QtAV {
class OpenGLVideo;
}

class OVK_TEST_EXPORT TxShader : public QtAV::VideoShader {
 public:
  TxShader();
  ~TxShader() override;

  // 9 floats, column-major (the first three are the first column).
  void setMatrix(const float matrix[9]);
  void setIdentity();
  void matrix(float out[9]) const;

 private:
  const char* userShaderHeader(QOpenGLShader::ShaderType type) const override;
  bool setUserUniformValues() override;
  const char* userSample() const override;
  const char* OVK_QTAV_PRESAMPLE_HOOK() const override;

  mutable std::mutex mutex_;  // guards: matrix_
  float matrix_[9];
};

namespace ovk {

// What becomes of a user shader once it is uninstalled. OpenGLVideo::setUserShader only stores the
// pointer, and a draw in flight on another thread may still be using the old shader, so it may only
// be deleted where no draw can be using it.
using ShaderDisposal = std::function<void(QtAV::VideoShader*)>;
// For renderers that draw on the thread that uninstalls (widgets): delete at once.
OVK_TEST_EXPORT void deleteShaderNow(QtAV::VideoShader* shader);
// For a Qt Quick renderer: delete on its window's render thread before the next synchronisation,
// when no draw is in flight (at once when the renderer has no window, so nothing draws with it).
OVK_TEST_EXPORT void deleteShaderBetweenFrames(QtAV::VideoShader* shader, QQuickItem* renderer);

// The shader step of a target's postProcessVideoFrame (GUI thread). `selfShader` is the target's
// flag (set by the first frame with a matrix, never cleared); `target` names the target in messages.
// Installs a TxShader for a frame with a perspective matrix, resets it to the identity for frames
// without one once the flag is set, and uninstalls a user shader that is not a TxShader, handing it
// to `dispose`.
OVK_TEST_EXPORT void applyPerspectiveShader(QtAV::OpenGLVideo* gl, const TxVideoFramePacket& packet,
                                       bool& selfShader, const void* target,
                                       const ShaderDisposal& dispose = deleteShaderNow);

// Uninstalls the renderer's user shader and hands it to `dispose` (teardown of a target).
OVK_TEST_EXPORT void removeUserShader(QtAV::OpenGLVideo* gl, const ShaderDisposal& dispose = deleteShaderNow);

}  // namespace ovk
