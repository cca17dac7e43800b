/*
 * Checks that each scoped GL guard sets its piece of state when built and puts back what it found
 * when destroyed. The fixture tests first plant known values through the raw GL functions, then
 * open an inner block holding the guard, and query GL inside that block and after it. A table
 * covers the guards whose state is a single integer, while viewport, vertex attribute, external
 * texture and bad target cases have tests of their own. The last test stays outside the fixture
 * because it needs a thread with no current context.
 */
#include <gtest/gtest.h>

#include <QOpenGLContext>
#include <QOpenGLExtraFunctions>
#include <QOpenGLFramebufferObject>
#include <QOpenGLShaderProgram>

#include <functional>
#include <memory>
#include <string>

#include "glpixels.h"
#include "logcapture.h"
#include "scopedglstate.h"

#ifndef GL_TEXTURE_EXTERNAL_OES
// Both names hang on the first one: a header that defines the external target is taken to define
// its binding query too.
#define GL_TEXTURE_EXTERNAL_OES 0x8D65
#define GL_TEXTURE_BINDING_EXTERNAL_OES 0x8D67
#endif

namespace {

class ScopedGLStateTest : public ::testing::Test {
 protected:
  // A skip raised in SetUp() keeps the test body from running, so the bodies can use f_ without a
  // null check.
  void SetUp() override {
    if (!gl_.valid()) GTEST_SKIP() << "no GL context";
    f_ = gl_.context().extraFunctions();
  }
  GLint get(GLenum pname) {
    // GL leaves the output untouched when a query fails, so -7 survives and shows up as a
    // mismatch, where a 0 could pass for "nothing bound".
    GLint v = -7;
    f_->glGetIntegerv(pname, &v);
    return v;
  }
  GLint attrib(GLuint index, GLenum pname) {
    GLint v = -7;
    f_->glGetVertexAttribiv(index, pname, &v);
    return v;
  }
  ovktest::OffscreenGL gl_;
  QOpenGLExtraFunctions* f_ = nullptr;
};

// Needs a current context. The returned id belongs to p, so p must outlive every use of it. GLSL
// ES gives fragment shaders no default float precision, hence the extra statement there.
GLuint makeProgram(QOpenGLShaderProgram& p) {
  const bool es = QOpenGLContext::currentContext()->isOpenGLES();
  p.addShaderFromSourceCode(QOpenGLShader::Vertex,
                            "attribute vec4 v; void main() { gl_Position = v; }");
  p.addShaderFromSourceCode(QOpenGLShader::Fragment,
                            es ? "precision mediump float; void main() { gl_FragColor = vec4(1.0); }"
                               : "void main() { gl_FragColor = vec4(1.0); }");
  p.link();
  return p.programId();
}

}  // namespace

TEST_F(ScopedGLStateTest, EachGuardSetsItsValueAndRestoresWhatItFound) {
  GLuint textures[2] = {};
  f_->glGenTextures(2, textures);
  GLuint buffers[2] = {};
  f_->glGenBuffers(2, buffers);
  QOpenGLFramebufferObject fboA(16, 16), fboB(16, 16);
  QOpenGLShaderProgram programA, programB;
  const GLuint progA = makeProgram(programA), progB = makeProgram(programB);
  // Fresh names become objects when first bound.
  f_->glBindTexture(GL_TEXTURE_2D, textures[1]);
  f_->glBindBuffer(GL_ARRAY_BUFFER, buffers[1]);

  // The sentinel and guarded values must differ, or a guard that does nothing would pass. The
  // guard is held through its base type, so its restore runs from a delete on ScopedGLState.
  struct Case {
    const char* name;
    std::function<void()> setSentinel;
    std::function<std::unique_ptr<ScopedGLState>()> guard;
    GLenum query;
    GLint sentinel, guarded;
  };
  // Order matters: the first case leaves unit 3 active, and GL_TEXTURE_BINDING_2D reports the
  // active unit's binding. Were the 2D texture case to run first, on unit 0, the later switch to
  // unit 3 would make its sentinel seem lost.
  const Case cases[] = {
      {"active texture", [&] { f_->glActiveTexture(GL_TEXTURE3); },
       [] { return std::make_unique<ScopedActiveTexture>(GL_TEXTURE1); }, GL_ACTIVE_TEXTURE,
       GL_TEXTURE3, GL_TEXTURE1},
      {"framebuffer", [&] { fboA.bind(); },
       [&] { return std::make_unique<ScopedFramebufferBinder>(fboB.handle()); }, GL_FRAMEBUFFER_BINDING,
       GLint(fboA.handle()), GLint(fboB.handle())},
      {"2D texture", [&] { f_->glBindTexture(GL_TEXTURE_2D, textures[0]); },
       [&] { return std::make_unique<ScopedTextureBinder>(GL_TEXTURE_2D, textures[1]); },
       GL_TEXTURE_BINDING_2D, GLint(textures[0]), GLint(textures[1])},
      {"program", [&] { f_->glUseProgram(progA); },
       [&] { return std::make_unique<ScopedUseProgram>(progB); }, GL_CURRENT_PROGRAM, GLint(progA),
       GLint(progB)},
      {"array buffer", [&] { f_->glBindBuffer(GL_ARRAY_BUFFER, buffers[0]); },
       [&] { return std::make_unique<ScopedBufferBinder>(GL_ARRAY_BUFFER, buffers[1]); },
       GL_ARRAY_BUFFER_BINDING, GLint(buffers[0]), GLint(buffers[1])},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.setSentinel();
    // Without this, a setter that had no effect would make the restore check below meaningless.
    ASSERT_EQ(get(c.query), c.sentinel);
    {
      auto guard = c.guard();
      EXPECT_EQ(get(c.query), c.guarded);
    }
    EXPECT_EQ(get(c.query), c.sentinel);
    // Only the guarded piece of state moved: the earlier cases' sentinels still hold.
    for (const Case* other = cases; other != &c; ++other) {
      EXPECT_EQ(get(other->query), other->sentinel) << other->name;
    }
  }
  EXPECT_EQ(f_->glGetError(), GLenum(GL_NO_ERROR));
  // GL defers deletion of a program that is still current, so progA is released before programA
  // goes out of scope.
  f_->glUseProgram(0);
  f_->glDeleteTextures(2, textures);
  f_->glDeleteBuffers(2, buffers);
}

TEST_F(ScopedGLStateTest, NestedFramebufferAndViewportRestoreTheCallersAfterOffscreenDraws) {
  QOpenGLFramebufferObject caller(64, 64), outer(32, 32), inner(16, 16);
  caller.bind();
  f_->glViewport(3, 4, 50, 60);
  {
    ScopedFramebufferBinder fbo(outer.handle());
    // The viewport is context state, not part of a framebuffer, so binding another framebuffer
    // leaves it alone and it needs its own guard.
    ScopedViewport viewport(0, 0, 32, 32);
    f_->glClearColor(1, 0, 0, 1);
    f_->glClear(GL_COLOR_BUFFER_BIT);
    {
      ScopedFramebufferBinder fbo2(inner.handle());
      ScopedViewport viewport2(0, 0, 16, 16);
      f_->glClearColor(0, 1, 0, 1);
      f_->glClear(GL_COLOR_BUFFER_BIT);
    }
    EXPECT_EQ(get(GL_FRAMEBUFFER_BINDING), GLint(outer.handle()));
    GLint vp[4];
    f_->glGetIntegerv(GL_VIEWPORT, vp);
    EXPECT_EQ(QRect(vp[0], vp[1], vp[2], vp[3]), QRect(0, 0, 32, 32));
  }
  EXPECT_EQ(get(GL_FRAMEBUFFER_BINDING), GLint(caller.handle()));
  GLint vp[4];
  f_->glGetIntegerv(GL_VIEWPORT, vp);
  EXPECT_EQ(QRect(vp[0], vp[1], vp[2], vp[3]), QRect(3, 4, 50, 60));
  // Pixel (8, 8) lies within both sizes, so red here shows that the nested green clear reached
  // only the inner framebuffer. The images are read after the binding checks because reading back
  // works on the framebuffer itself.
  EXPECT_TRUE(ovktest::pixelNear(outer.toImage(), 8, 8, {255, 0, 0}, 0));
  EXPECT_TRUE(ovktest::pixelNear(inner.toImage(), 8, 8, {0, 255, 0}, 0));
}

TEST_F(ScopedGLStateTest, DisabledAttributeArrayStaysDisabledWithItsOldPointerStrideAndBuffer) {
  GLuint buffers[2] = {};
  f_->glGenBuffers(2, buffers);
  for (GLuint b : buffers) {
    f_->glBindBuffer(GL_ARRAY_BUFFER, b);
    f_->glBufferData(GL_ARRAY_BUFFER, 256, nullptr, GL_STATIC_DRAW);
  }
  const GLuint index = 1;
  f_->glBindBuffer(GL_ARRAY_BUFFER, buffers[0]);
  // The attribute remembers the buffer bound at this call, buffers[0], whatever is bound to
  // GL_ARRAY_BUFFER later.
  f_->glVertexAttribPointer(index, 3, GL_FLOAT, GL_FALSE, 20, reinterpret_cast<void*>(12));
  f_->glDisableVertexAttribArray(index);
  f_->glBindBuffer(GL_ARRAY_BUFFER, buffers[1]);  // the caller's current array buffer
  {
    // Size, type, normalization, stride, offset and buffer all differ from the old setup, so any
    // of them left unrestored is caught below.
    ScopedVertexAttribArray guard(index, 2, GL_UNSIGNED_BYTE, GL_TRUE, 8, reinterpret_cast<void*>(4));
    EXPECT_EQ(attrib(index, GL_VERTEX_ATTRIB_ARRAY_ENABLED), 1);
    EXPECT_EQ(attrib(index, GL_VERTEX_ATTRIB_ARRAY_BUFFER_BINDING), GLint(buffers[1]));
    EXPECT_EQ(attrib(index, GL_VERTEX_ATTRIB_ARRAY_STRIDE), 8);
  }
  EXPECT_EQ(attrib(index, GL_VERTEX_ATTRIB_ARRAY_ENABLED), 0);
  EXPECT_EQ(attrib(index, GL_VERTEX_ATTRIB_ARRAY_BUFFER_BINDING), GLint(buffers[0]));
  EXPECT_EQ(attrib(index, GL_VERTEX_ATTRIB_ARRAY_SIZE), 3);
  EXPECT_EQ(attrib(index, GL_VERTEX_ATTRIB_ARRAY_TYPE), GLint(GL_FLOAT));
  EXPECT_EQ(attrib(index, GL_VERTEX_ATTRIB_ARRAY_NORMALIZED), 0);
  EXPECT_EQ(attrib(index, GL_VERTEX_ATTRIB_ARRAY_STRIDE), 20);
  void* pointer = nullptr;
  f_->glGetVertexAttribPointerv(index, GL_VERTEX_ATTRIB_ARRAY_POINTER, &pointer);
  EXPECT_EQ(pointer, reinterpret_cast<void*>(12));
  // Putting the old pointer back takes buffers[0] bound to GL_ARRAY_BUFFER, so the guard must also
  // return that binding to buffers[1].
  EXPECT_EQ(get(GL_ARRAY_BUFFER_BINDING), GLint(buffers[1]));
  EXPECT_EQ(f_->glGetError(), GLenum(GL_NO_ERROR));
  f_->glBindBuffer(GL_ARRAY_BUFFER, 0);
  f_->glDeleteBuffers(2, buffers);
}

TEST_F(ScopedGLStateTest, ExternalTextureBinderRecordsTheExternalBindingNotThe2DOne) {
  if (!gl_.context().hasExtension("GL_OES_EGL_image_external")) {
    GTEST_SKIP() << "no external textures on this context";
  }
  GLuint t[3] = {};
  f_->glGenTextures(3, t);
  // One unit keeps separate bindings for the two targets. Had the guard saved the 2D one, it would
  // try to put t[0], already a 2D texture, on the external target, and the check for t[1] would
  // fail.
  f_->glBindTexture(GL_TEXTURE_2D, t[0]);
  f_->glBindTexture(GL_TEXTURE_EXTERNAL_OES, t[1]);
  {
    ScopedTextureBinder guard(GL_TEXTURE_EXTERNAL_OES, t[2]);
    EXPECT_EQ(get(GL_TEXTURE_BINDING_EXTERNAL_OES), GLint(t[2]));
  }
  EXPECT_EQ(get(GL_TEXTURE_BINDING_EXTERNAL_OES), GLint(t[1]));
  EXPECT_EQ(get(GL_TEXTURE_BINDING_2D), GLint(t[0]));
  f_->glDeleteTextures(3, t);
}

TEST_F(ScopedGLStateTest, UnsupportedTargetIsLoggedAndNotBoundBackToGarbage) {
  GLuint t[2] = {};
  f_->glGenTextures(2, t);
  f_->glBindTexture(GL_TEXTURE_2D, t[0]);
  ovktest::LogCapture capture;
  {
    ScopedTextureBinder guard(GL_TEXTURE_2D + 0x1000, t[1]);  // no such target
  }
  char expected[64];
  // GL_TEXTURE_2D is 0x0DE1, so the expected text is "Target 1de1 not supported."
  std::snprintf(expected, sizeof expected, "Target %x not supported.", GL_TEXTURE_2D + 0x1000);
  EXPECT_TRUE(capture.contains(LOG_LEVEL_ERROR, expected)) << capture.dump();
  EXPECT_EQ(get(GL_TEXTURE_BINDING_2D), GLint(t[0]));
  // An unknown target can raise GL errors, and several may be pending, so they are drained instead
  // of asserted absent.
  while (f_->glGetError() != GL_NO_ERROR) {
  }
  f_->glDeleteTextures(2, t);
}

TEST(ScopedGLStateWithoutContext, EveryGuardIsInertAndOnlyTheBaseLogs) {
  ASSERT_EQ(QOpenGLContext::currentContext(), nullptr);
  ovktest::LogCapture capture;
  {
    ScopedActiveTexture a(GL_TEXTURE1);
    ScopedFramebufferBinder b(1);
    ScopedTextureBinder c(GL_TEXTURE_2D, 1);
    ScopedUseProgram d(1);
    ScopedBufferBinder e(GL_ARRAY_BUFFER, 1);
    ScopedVertexAttribArray f(0, 2, GL_FLOAT, GL_FALSE, 0, nullptr);
    ScopedViewport g(0, 0, 1, 1);
  }
  // Seven guards, one line each: neither the derived classes nor the destructors may add another.
  ASSERT_EQ(capture.lines().size(), 7u) << capture.dump();
  for (const auto& line : capture.lines()) {
    EXPECT_EQ(line.level, LOG_LEVEL_ERROR);
    // rfind() with position 0 can match only at the start, so this tests the prefix and leaves the
    // rest of the line open.
    EXPECT_EQ(line.text.rfind("invalid context - this: ", 0), 0u) << line.text;
  }
}
