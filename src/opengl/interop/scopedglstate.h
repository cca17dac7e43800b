#pragma once
// Scoped guards of GL state for code that draws inside someone else's GL context: each constructor
// records one piece of state and sets a new value, each destructor writes the recorded value back.
// Destroyed in reverse order of construction, a stack of guards restores the state in reverse.
//
// Threads: the thread whose QOpenGLContext is current. Without a current context (or its
// functions) a guard does nothing; only the base logs that.

#include <qopengl.h>

class QOpenGLContext;
class QOpenGLFunctions;

class ScopedGLState {
 public:
  ScopedGLState();
  virtual ~ScopedGLState() = default;
  ScopedGLState(const ScopedGLState&) = delete;
  ScopedGLState& operator=(const ScopedGLState&) = delete;

 protected:
  QOpenGLContext* context_ = nullptr;
  QOpenGLFunctions* functions_ = nullptr;
};

class ScopedActiveTexture : public ScopedGLState {
 public:
  explicit ScopedActiveTexture(GLenum unit);
  ~ScopedActiveTexture() override;

 private:
  GLint previous_ = -1;
};

class ScopedFramebufferBinder : public ScopedGLState {
 public:
  explicit ScopedFramebufferBinder(GLuint framebuffer);
  ~ScopedFramebufferBinder() override;

 private:
  GLint previous_ = -1;
};

// Targets: GL_TEXTURE_2D, GL_TEXTURE_CUBE_MAP, GL_TEXTURE_RECTANGLE, GL_TEXTURE_EXTERNAL_OES.
class ScopedTextureBinder : public ScopedGLState {
 public:
  ScopedTextureBinder(GLenum target, GLuint texture);
  ~ScopedTextureBinder() override;

 private:
  GLenum target_;
  GLint previous_ = -1;
};

class ScopedUseProgram : public ScopedGLState {
 public:
  explicit ScopedUseProgram(GLuint program);
  ~ScopedUseProgram() override;

 private:
  GLint previous_ = -1;
};

// Targets: GL_ARRAY_BUFFER, GL_PIXEL_UNPACK_BUFFER.
class ScopedBufferBinder : public ScopedGLState {
 public:
  ScopedBufferBinder(GLenum target, GLuint buffer);
  ~ScopedBufferBinder() override;

 private:
  GLenum target_;
  GLint previous_ = -1;
};

// Enables an attribute array and points it at the currently bound array buffer; restores the
// previous pointer, size, type, normalisation, stride, buffer and enabled flag.
class ScopedVertexAttribArray : public ScopedGLState {
 public:
  ScopedVertexAttribArray(GLuint index, GLint size, GLenum type, GLboolean normalized, GLsizei stride,
                          const void* pointer);
  ~ScopedVertexAttribArray() override;

 private:
  GLint bufferBinding_ = 0;
  GLint enabled_ = 0;
  GLuint index_;
  GLint size_ = -1;
  GLint type_ = -1;
  GLint normalized_ = 0;
  GLint stride_ = 0;
  void* pointer_ = nullptr;
};

class ScopedViewport : public ScopedGLState {
 public:
  ScopedViewport(GLint x, GLint y, GLsizei width, GLsizei height);
  ~ScopedViewport() override;

 private:
  GLint previous_[4] = {0, 0, 0, 0};
};
