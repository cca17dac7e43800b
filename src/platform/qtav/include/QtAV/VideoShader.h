#pragma once
// User hooks into the OpenGL renderer's shaders. Install one with OpenGLVideo::setUserShader(); the
// renderer builds its program from its own template with the hook texts placed in it, and calls
// setUserUniformValues() before each draw with the program bound.
//
// The fragment template, in order:
//   version line, precision, and these macros:
//     MULTI_COORD  defined when each plane is sampled with its own coordinates in texel units
//                  (rectangle textures); otherwise every plane is sampled at v_TexCoords0 in [0, 1];
//     IS_BIPLANE   defined for two-plane formats (luma + interleaved chroma, NV12);
//     sampler2D / texture / texture2D   map to the sampler type and lookup of the textures in use,
//                  so user code may write `sampler2D` and `texture(tex, pos)` on every GL flavour;
//   varying vec2 v_TexCoords0, v_TexCoords1, v_TexCoords2;   (1 and 2 equal 0 without MULTI_COORD)
//   uniform sampler2D u_Texture0, u_Texture1, u_Texture2;
//   uniform vec2 u_textureSize[3];   size of each plane's texture in texels
//   uniform float u_opacity;         the output is multiplied by it (premultiplied alpha)
//   uniform mat4 u_colorMatrix;      YUV to RGB
//   userShaderHeader(Fragment);
//   userSample(), when not null: it must define `vec4 sample2d(sampler2D tex, vec2 pos, int plane)`,
//     which then does every texture lookup of the template;
//   void main() {
//     userPreSample()   -- first in main, before any sampling; may declare locals that shadow the
//                          varyings (v_TexCoords0 ...) to change where the template samples, or
//                          write gl_FragColor and return;
//     sampling and colour conversion, gl_FragColor = colour * u_opacity;
//     userPostProcess()
//   }
// The vertex template places userShaderHeader(Vertex) after its declarations.
//
// Threading: the hooks are called on the renderer's GL thread while it builds or binds its program.
// A shader whose state (uniform values) is changed from another thread while a renderer draws on
// its render thread must guard that state itself.

#include <QOpenGLShader>

#include "QtAV/VideoFormat.h"

class QOpenGLShaderProgram;

namespace QtAV {

class VideoShader {
 public:
  VideoShader();
  virtual ~VideoShader();
  // Text placed after the template's declarations of the given stage; null for none.
  virtual const char* userShaderHeader(QOpenGLShader::ShaderType type) const;
  // Called before each draw with program() bound; false is logged and the frame drawn anyway.
  virtual bool setUserUniformValues();
  // Definition of sample2d(), or null to sample with the built-in lookup.
  virtual const char* userSample() const;
  // Text placed at the start of the fragment shader's main, before any sampling; null for none.
  virtual const char* userPreSample() const;
  // Text placed at the end of main, after gl_FragColor is written; null for none.
  virtual const char* userPostProcess() const;

  // The program being drawn with (valid inside setUserUniformValues()), else null.
  QOpenGLShaderProgram* program() const { return program_; }
  // Format and texture target of the frame being drawn (inside setUserUniformValues()).
  VideoFormat videoFormat() const { return format_; }
  int textureTarget() const { return target_; }

  VideoShader(const VideoShader&) = delete;
  VideoShader& operator=(const VideoShader&) = delete;

 private:
  friend class OpenGLVideo;
  QOpenGLShaderProgram* program_ = nullptr;
  VideoFormat format_;
  int target_ = 0;
};

}  // namespace QtAV
