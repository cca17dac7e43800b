#pragma once
// User hooks into the OpenGL renderer's shaders. Install one with OpenGLVideo::setUserShader(); the
// renderer builds its program from its own template with the hook texts placed in it, and calls
// setUserUniformValues() before each draw with the program bound.
//
// The fragment template (which of two is chosen by the frame's format), in order:
//   version line, precision, and these macros:
//     MULTI_COORD  defined for rectangle textures ("target" = "rect"): coordinates are in texel
//                  units; a planar format then has coordinates of its own per plane;
//     IS_BIPLANE   defined for two-plane formats (luma + interleaved chroma, NV12);
//     sampler2D / texture   map to the sampler type and lookup of the textures in use, so user
//                  code may write `sampler2D` and `texture(tex, pos)` on every GL flavour;
//   planar formats (more than one plane):
//     uniform sampler2D u_Texture0, u_Texture1, u_Texture2;  (a two-plane format binds its
//                  chroma plane to both 1 and 2)
//     varying vec2 v_TexCoords0; and with MULTI_COORD varying vec2 v_TexCoords1, v_TexCoords2;
//                  without it v_TexCoords1 and v_TexCoords2 are macros naming v_TexCoords0;
//     uniform float u_opacity; uniform mat4 u_colorMatrix;
//   packed formats (one plane):
//     uniform sampler2D u_Texture0; varying vec2 v_TexCoords0 (no other coordinates, with or
//                  without MULTI_COORD); uniform mat4 u_colorMatrix; uniform float u_opacity;
//   userShaderHeader(Fragment);
//   uniform vec2 u_texelSize[N], u_textureSize[N];  N = the format's plane count (1, 2 or 3):
//                  1 / texture size and texture size in texels of each plane; declared after the
//                  user header, so only the later user pieces can use them;
//   userSample(), when not null: it must define `vec4 sample2d(sampler2D tex, vec2 pos, int plane)`,
//     which then does every texture lookup of the template;
//   void main() {
//     the build's pre-sampling hook -- first in main, before any sampling; may declare locals that
//                  shadow the varyings to change where the template samples, or write
//                  gl_FragColor and return;
//     sampling and colour conversion, gl_FragColor = clamp(colour) * u_opacity;
//     userPostProcess()
//   }
// The vertex template places userShaderHeader(Vertex) after its declarations.
//
// Threading: the hooks are called on the renderer's GL thread while it builds or binds its program.
// A shader whose state (uniform values) is changed from another thread while a renderer draws on
// its render thread must guard that state itself.

#include <QtGui/QOpenGLShader>
#include <QtGui/QOpenGLShaderProgram>

#include "QtAV/OpenGLTypes.h"
#include "QtAV/VideoFrame.h"

namespace QtAV {

class Q_AV_EXPORT VideoShader {
 public:
  VideoShader();
  virtual ~VideoShader();

  // The program being drawn with (valid inside setUserUniformValues()), else null.
  QOpenGLShaderProgram* program() { return program_; }
  // Format and texture target of the frame being drawn (inside setUserUniformValues()).
  VideoFormat videoFormat() const { return format_; }
  int textureTarget() const { return target_; }

  VideoShader(const VideoShader&) = delete;
  VideoShader& operator=(const VideoShader&) = delete;

 private:
  // User hooks (overridden by subclasses, called by the renderer only).
  // Text placed after the template's declarations of the given stage; null for none.
  virtual const char* userShaderHeader(QOpenGLShader::ShaderType type) const;
  // Called before each draw with program() bound, to set the user uniforms with
  // program()->setUniformValue(); return true then. Returning false (the default) hands every
  // uniform the user headers declare ("uniform <type> <name>;" or "...<name>[N];") to
  // setUserUniformValue() instead, and uploads those it marked dirty.
  virtual bool setUserUniformValues();
  // Set the value of one declared uniform with Uniform::set(); u.name says which.
  virtual void setUserUniformValue(Uniform& u);
  // Definition of sample2d(), or null to sample with the built-in lookup.
  virtual const char* userSample() const;
  // ---- Build addition: the pre-sampling hook ----
  // Text placed at the start of the fragment shader's main, before any sampling; null for none.
  virtual const char* userPreSample() const;
  // Text placed at the end of main, after gl_FragColor is written; null for none.
  virtual const char* userPostProcess() const;

  friend class OpenGLVideo;
  friend class OpenGLVideoPrivate;
  QOpenGLShaderProgram* program_ = nullptr;
  VideoFormat format_;
  int target_ = 0;
};

}  // namespace QtAV
