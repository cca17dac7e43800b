/*
 * Saves and restores pieces of OpenGL state around drawing done in a context that belongs to other
 * code. The base constructor fetches the current context's function table. Each derived
 * constructor then reads the old value with a glGet call before setting the new one, and its
 * destructor writes the old value back through the same table. A guard therefore has to be
 * destroyed while the context it was built in is still current. Without a function table,
 * constructors and destructors return without touching GL.
 */
#include "scopedglstate.h"

#include <QOpenGLContext>
#include <QOpenGLFunctions>

#include "logging.h"

#ifndef GL_TEXTURE_RECTANGLE
// These fallbacks serve GL headers that lack the names; a header's own definition takes
// precedence.
#define GL_TEXTURE_RECTANGLE 0x84F5
#endif
#ifndef GL_TEXTURE_BINDING_RECTANGLE
#define GL_TEXTURE_BINDING_RECTANGLE 0x84F6
#endif
#ifndef GL_TEXTURE_EXTERNAL_OES
#define GL_TEXTURE_EXTERNAL_OES 0x8D65
#endif
#ifndef GL_TEXTURE_BINDING_EXTERNAL_OES
#define GL_TEXTURE_BINDING_EXTERNAL_OES 0x8D67
#endif
#ifndef GL_PIXEL_UNPACK_BUFFER
#define GL_PIXEL_UNPACK_BUFFER 0x88EC
#endif
#ifndef GL_PIXEL_UNPACK_BUFFER_BINDING
#define GL_PIXEL_UNPACK_BUFFER_BINDING 0x88EF
#endif

namespace {

// Maps a bind target to the glGet name that reads its current binding. 0 means the target is
// unknown, which tells the caller to skip recording.
GLenum textureBindingOf(GLenum target) {
  switch (target) {
    case GL_TEXTURE_2D: return GL_TEXTURE_BINDING_2D;
    case GL_TEXTURE_CUBE_MAP: return GL_TEXTURE_BINDING_CUBE_MAP;
    case GL_TEXTURE_RECTANGLE: return GL_TEXTURE_BINDING_RECTANGLE;
    case GL_TEXTURE_EXTERNAL_OES: return GL_TEXTURE_BINDING_EXTERNAL_OES;
    default: return 0;
  }
}

GLenum bufferBindingOf(GLenum target) {
  switch (target) {
    case GL_ARRAY_BUFFER: return GL_ARRAY_BUFFER_BINDING;
    case GL_PIXEL_UNPACK_BUFFER: return GL_PIXEL_UNPACK_BUFFER_BINDING;
    default: return 0;
  }
}

}  // namespace

// Runs before each derived constructor body, so those bodies need only test functions_. It stays
// null when no context is current, which turns the whole guard into a no-op.
ScopedGLState::ScopedGLState() {
  context_ = QOpenGLContext::currentContext();
  if (!context_) {
    LOGFMTE("invalid context - this: %p", static_cast<void*>(this));
    return;
  }
  functions_ = context_->functions();
  if (!functions_) LOGFMTE("invalid functions - this: %p", static_cast<void*>(this));
}

ScopedActiveTexture::ScopedActiveTexture(GLenum unit) {
  if (!functions_) return;
  functions_->glGetIntegerv(GL_ACTIVE_TEXTURE, &previous_);
  functions_->glActiveTexture(unit);
}

ScopedActiveTexture::~ScopedActiveTexture() {
  if (functions_) functions_->glActiveTexture(GLenum(previous_));
}

ScopedFramebufferBinder::ScopedFramebufferBinder(GLuint framebuffer) {
  if (!functions_) return;
  functions_->glGetIntegerv(GL_FRAMEBUFFER_BINDING, &previous_);
  functions_->glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
}

ScopedFramebufferBinder::~ScopedFramebufferBinder() {
  if (functions_) functions_->glBindFramebuffer(GL_FRAMEBUFFER, GLuint(previous_));
}

// Texture bindings belong to the active texture unit, so the same unit must be active here and in
// the destructor. Nest this guard inside the ScopedActiveTexture that selects the unit. An
// unsupported target is logged and still bound, but previous_ stays -1, so nothing is restored for
// it.
ScopedTextureBinder::ScopedTextureBinder(GLenum target, GLuint texture) : target_(target) {
  if (!functions_) return;
  if (const GLenum binding = textureBindingOf(target)) {
    functions_->glGetIntegerv(binding, &previous_);
  } else {
    LOGFMTE("Target %x not supported.", target);
  }
  functions_->glBindTexture(target, texture);
}

ScopedTextureBinder::~ScopedTextureBinder() {
  // An unsupported target left nothing recorded; binding "-1" back would create a stray object.
  if (functions_ && previous_ >= 0) functions_->glBindTexture(target_, GLuint(previous_));
}

ScopedUseProgram::ScopedUseProgram(GLuint program) {
  if (!functions_) return;
  functions_->glGetIntegerv(GL_CURRENT_PROGRAM, &previous_);
  functions_->glUseProgram(program);
}

ScopedUseProgram::~ScopedUseProgram() {
  if (functions_) functions_->glUseProgram(GLuint(previous_));
}

ScopedBufferBinder::ScopedBufferBinder(GLenum target, GLuint buffer) : target_(target) {
  if (!functions_) return;
  if (const GLenum binding = bufferBindingOf(target)) {
    functions_->glGetIntegerv(binding, &previous_);
  } else {
    LOGFMTE("Target %x not supported.", target);
  }
  functions_->glBindBuffer(target, buffer);
}

ScopedBufferBinder::~ScopedBufferBinder() {
  if (functions_ && previous_ >= 0) functions_->glBindBuffer(target_, GLuint(previous_));
}

// All old values are read before the attribute is changed. The buffer binding is read as well,
// because GL stores with each attribute the array buffer that was bound at its
// glVertexAttribPointer call, and the old pointer is only an offset into that buffer.
ScopedVertexAttribArray::ScopedVertexAttribArray(GLuint index, GLint size, GLenum type,
                                                 GLboolean normalized, GLsizei stride,
                                                 const void* pointer)
    : index_(index) {
  if (!functions_) return;
  QOpenGLFunctions* f = functions_;
  f->glGetVertexAttribiv(index, GL_VERTEX_ATTRIB_ARRAY_BUFFER_BINDING, &bufferBinding_);
  f->glGetVertexAttribiv(index, GL_VERTEX_ATTRIB_ARRAY_ENABLED, &enabled_);
  f->glGetVertexAttribiv(index, GL_VERTEX_ATTRIB_ARRAY_SIZE, &size_);
  f->glGetVertexAttribiv(index, GL_VERTEX_ATTRIB_ARRAY_TYPE, &type_);
  f->glGetVertexAttribiv(index, GL_VERTEX_ATTRIB_ARRAY_NORMALIZED, &normalized_);
  f->glGetVertexAttribiv(index, GL_VERTEX_ATTRIB_ARRAY_STRIDE, &stride_);
  f->glGetVertexAttribPointerv(index, GL_VERTEX_ATTRIB_ARRAY_POINTER, &pointer_);
  f->glEnableVertexAttribArray(index);
  f->glVertexAttribPointer(index, size, type, normalized, stride, pointer);
}

ScopedVertexAttribArray::~ScopedVertexAttribArray() {
  if (!functions_) return;
  // The pointer belongs to the buffer that was bound when it was set; the temporary binder puts
  // back whatever array buffer was bound when this destructor began.
  ScopedBufferBinder buffer(GL_ARRAY_BUFFER, GLuint(bufferBinding_));
  functions_->glVertexAttribPointer(index_, size_, GLenum(type_), GLboolean(normalized_), stride_,
                                    pointer_);
  // The constructor enabled the array in any case, so only one that was disabled before needs
  // changing back.
  if (!enabled_) functions_->glDisableVertexAttribArray(index_);
}

ScopedViewport::ScopedViewport(GLint x, GLint y, GLsizei width, GLsizei height) {
  if (!functions_) return;
  functions_->glGetIntegerv(GL_VIEWPORT, previous_);
  functions_->glViewport(x, y, width, height);
}

ScopedViewport::~ScopedViewport() {
  // GL_VIEWPORT yields x, y, width and height in that order, which is also the argument order
  // here.
  if (functions_) functions_->glViewport(previous_[0], previous_[1], previous_[2], previous_[3]);
}
