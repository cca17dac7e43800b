#pragma once
// Helpers of the EGL stream interop suites: decoder frames holding the test pattern, the EGL
// stand-in's adapter, read-back of a GL texture as an image, a caller's GL state to compare before and after,
// and log lines with pointers in them.

#include <gtest/gtest.h>

#include <QImage>
#include <QOpenGLExtraFunctions>
#include <QSurfaceFormat>

#include <d3d11.h>
#include <dxgi.h>
#include <wrl/client.h>

#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <ostrel/testpattern.h>
#include <winsim.h>

#include <EGL/egl.h>

#include "glpixels.h"
#include "logcapture.h"

#ifndef GL_TEXTURE_EXTERNAL_OES
#define GL_TEXTURE_EXTERNAL_OES 0x8D65
#endif
#ifndef GL_TEXTURE_BINDING_EXTERNAL_OES
#define GL_TEXTURE_BINDING_EXTERNAL_OES 0x8D67
#endif

namespace ovktest {
namespace stream {

inline QSurfaceFormat esFormat() {
  QSurfaceFormat f = QSurfaceFormat::defaultFormat();
  f.setRenderableType(QSurfaceFormat::OpenGLES);
  return f;
}

// Whether the EGL of the process offers the stand-in's stream entry points.
inline bool standInIsCurrent() {
  return eglGetProcAddress("eglCreateStreamKHR") && eglGetProcAddress("eglStreamPostD3DTextureNV12ANGLE");
}

inline std::string pointerText(const void* p) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%p", p);
  return buf;
}

// Puts `device` on the adapter of `other` (same LUID), with NV12 sharing supported.
inline void onAdapterOf(ID3D11Device* device, ID3D11Device* other) {
  Microsoft::WRL::ComPtr<IDXGIDevice> dxgi;
  Microsoft::WRL::ComPtr<IDXGIAdapter> adapter;
  DXGI_ADAPTER_DESC desc{};
  ASSERT_EQ(S_OK, other->QueryInterface(__uuidof(IDXGIDevice), reinterpret_cast<void**>(dxgi.GetAddressOf())));
  ASSERT_EQ(S_OK, dxgi->GetAdapter(adapter.GetAddressOf()));
  ASSERT_EQ(S_OK, adapter->GetDesc(&desc));
  winsim::AdapterDesc a;
  a.luid = desc.AdapterLuid;
  a.extendedNV12SharedTextureSupported = true;
  winsim::setAdapter(device, a);
}

// Puts `device` on an adapter other than `other`'s (another LUID), with NV12 sharing supported, as
// on a laptop whose decoder and GL run on different adapters.
inline void onAnotherAdapterThan(ID3D11Device* device, ID3D11Device* other) {
  Microsoft::WRL::ComPtr<IDXGIDevice> dxgi;
  Microsoft::WRL::ComPtr<IDXGIAdapter> adapter;
  DXGI_ADAPTER_DESC desc{};
  ASSERT_EQ(S_OK, other->QueryInterface(__uuidof(IDXGIDevice), reinterpret_cast<void**>(dxgi.GetAddressOf())));
  ASSERT_EQ(S_OK, dxgi->GetAdapter(adapter.GetAddressOf()));
  ASSERT_EQ(S_OK, adapter->GetDesc(&desc));
  winsim::AdapterDesc a;
  a.description = L"Simulated Discrete Adapter";
  a.luid = {desc.AdapterLuid.LowPart ^ 0x2000u, desc.AdapterLuid.HighPart};
  a.extendedNV12SharedTextureSupported = true;
  winsim::setAdapter(device, a);
}

inline ostrel::TestPattern plainPattern(int64_t uid) {
  ostrel::TestPattern p;
  p.uid = uid;
  p.drawUid = false;
  p.drawMovingSquare = false;
  return p;
}

// Writes the test pattern of `uid` into one slice of an NV12 texture (as a decoder would).
inline void writePattern(ID3D11Texture2D* frames, int w, int h, int64_t uid, UINT slice) {
  auto picture = ostrel::makeTestPatternBuffer(23, w, h, plainPattern(uid));
  ASSERT_TRUE(picture);
  ASSERT_TRUE(winsim::writeTexturePlane(frames, slice, 0, picture->data(), UINT(w)));
  ASSERT_TRUE(winsim::writeTexturePlane(frames, slice, 1, picture->data() + size_t(w) * h, UINT(w)));
}

// A decoder's NV12 texture array of four slices, `slice` holding the pattern of `uid`; made for
// NT-handle sharing when `ntShared`. Pools a consumer samples directly carry the shader-resource
// bind flag beside the decoder's; many decoders make theirs with D3D11_BIND_DECODER alone.
constexpr UINT kSampledDecoderBind = D3D11_BIND_DECODER | D3D11_BIND_SHADER_RESOURCE;
inline Microsoft::WRL::ComPtr<ID3D11Texture2D> makeDecoderFrames(ID3D11Device* device, int w, int h, bool ntShared,
                                                                 int64_t uid, UINT slice,
                                                                 UINT bind = kSampledDecoderBind) {
  const UINT misc = ntShared ? UINT(D3D11_RESOURCE_MISC_SHARED | D3D11_RESOURCE_MISC_SHARED_NTHANDLE) : 0u;
  // Only a driver with extended NV12 sharing makes shareable NV12 textures.
  if (ntShared) winsim::setNV12SharingSupported(device, true);
  const D3D11_TEXTURE2D_DESC desc = {UINT(w), UINT(h), 1, 4, DXGI_FORMAT_NV12, {1, 0}, D3D11_USAGE_DEFAULT,
                                     bind, 0, misc};
  Microsoft::WRL::ComPtr<ID3D11Texture2D> frames;
  EXPECT_EQ(S_OK, device->CreateTexture2D(&desc, nullptr, frames.GetAddressOf()));
  if (frames) writePattern(frames.Get(), w, h, uid, slice);
  return frames;
}

// The texture's pixels, row 0 of the texture as the image's top row.
inline QImage readTexture(QOpenGLExtraFunctions* f, GLuint texture, int w, int h) {
  const std::vector<uint8_t> rows = readTextureRgba(f, texture, w, h);
  QImage img(w, h, QImage::Format_RGBA8888);
  for (int y = 0; y < h; ++y) std::memcpy(img.scanLine(y), &rows[size_t(y) * w * 4], size_t(w) * 4);
  return img.convertToFormat(QImage::Format_RGB32);
}

// The GL state an interop resource may touch while it maps.
struct GLState {
  GLint framebuffer = 0, activeTexture = 0, program = 0, arrayBuffer = 0;
  GLint viewport[4] = {0, 0, 0, 0};
  GLint texture2D[3] = {0, 0, 0}, external[3] = {0, 0, 0};  // units 0..2
  struct Attrib {
    GLint buffer = 0, enabled = 0, size = 0, type = 0, normalized = 0, stride = 0;
    void* pointer = nullptr;
  } attribs[4];

  static GLState read(QOpenGLExtraFunctions* f) {
    GLState s;
    f->glGetIntegerv(GL_FRAMEBUFFER_BINDING, &s.framebuffer);
    f->glGetIntegerv(GL_ACTIVE_TEXTURE, &s.activeTexture);
    f->glGetIntegerv(GL_CURRENT_PROGRAM, &s.program);
    f->glGetIntegerv(GL_ARRAY_BUFFER_BINDING, &s.arrayBuffer);
    f->glGetIntegerv(GL_VIEWPORT, s.viewport);
    for (int u = 0; u < 3; ++u) {
      f->glActiveTexture(GL_TEXTURE0 + GLenum(u));
      f->glGetIntegerv(GL_TEXTURE_BINDING_2D, &s.texture2D[u]);
      f->glGetIntegerv(GL_TEXTURE_BINDING_EXTERNAL_OES, &s.external[u]);
    }
    f->glActiveTexture(GLenum(s.activeTexture));
    for (GLuint i = 0; i < 4; ++i) {
      Attrib& a = s.attribs[i];
      f->glGetVertexAttribiv(i, GL_VERTEX_ATTRIB_ARRAY_BUFFER_BINDING, &a.buffer);
      f->glGetVertexAttribiv(i, GL_VERTEX_ATTRIB_ARRAY_ENABLED, &a.enabled);
      f->glGetVertexAttribiv(i, GL_VERTEX_ATTRIB_ARRAY_SIZE, &a.size);
      f->glGetVertexAttribiv(i, GL_VERTEX_ATTRIB_ARRAY_TYPE, &a.type);
      f->glGetVertexAttribiv(i, GL_VERTEX_ATTRIB_ARRAY_NORMALIZED, &a.normalized);
      f->glGetVertexAttribiv(i, GL_VERTEX_ATTRIB_ARRAY_STRIDE, &a.stride);
      f->glGetVertexAttribPointerv(i, GL_VERTEX_ATTRIB_ARRAY_POINTER, &a.pointer);
    }
    return s;
  }
  std::string diff(const GLState& o) const {
    std::ostringstream out;
    auto cmp = [&](const char* name, long a, long b) {
      if (a != b) out << name << ": " << a << " (was " << b << ") ";
    };
    cmp("framebuffer", framebuffer, o.framebuffer);
    cmp("active texture", activeTexture, o.activeTexture);
    cmp("program", program, o.program);
    cmp("array buffer", arrayBuffer, o.arrayBuffer);
    for (int i = 0; i < 4; ++i) cmp("viewport", viewport[i], o.viewport[i]);
    for (int u = 0; u < 3; ++u) {
      cmp(("2D texture of unit " + std::to_string(u)).c_str(), texture2D[u], o.texture2D[u]);
      cmp(("external texture of unit " + std::to_string(u)).c_str(), external[u], o.external[u]);
    }
    for (int i = 0; i < 4; ++i) {
      const Attrib &a = attribs[i], &b = o.attribs[i];
      const std::string n = "attrib " + std::to_string(i) + " ";
      cmp((n + "buffer").c_str(), a.buffer, b.buffer);
      cmp((n + "enabled").c_str(), a.enabled, b.enabled);
      cmp((n + "size").c_str(), a.size, b.size);
      cmp((n + "type").c_str(), a.type, b.type);
      cmp((n + "normalized").c_str(), a.normalized, b.normalized);
      cmp((n + "stride").c_str(), a.stride, b.stride);
      cmp((n + "pointer").c_str(), long(reinterpret_cast<intptr_t>(a.pointer)),
          long(reinterpret_cast<intptr_t>(b.pointer)));
    }
    return out.str();
  }
  bool operator==(const GLState& o) const { return diff(o).empty(); }
};

inline void PrintTo(const GLState& s, std::ostream* os) { *os << "GL state (program " << s.program << ")"; }

// What a caller such as QtAV has bound when it asks for a map: a value of its own for every piece.
class CallerState {
 public:
  explicit CallerState(QOpenGLExtraFunctions* f) : f_(f) {}
  ~CallerState() {
    f_->glBindFramebuffer(GL_FRAMEBUFFER, 0);
    f_->glUseProgram(0);
    f_->glDeleteFramebuffers(1, &fbo_);
    f_->glDeleteTextures(8, textures_);
    f_->glDeleteBuffers(2, buffers_);
    if (program_) f_->glDeleteProgram(program_);
  }
  void bindDistinctValues() {
    f_->glGenTextures(8, textures_);
    f_->glGenBuffers(2, buffers_);
    f_->glGenFramebuffers(1, &fbo_);
    f_->glBindTexture(GL_TEXTURE_2D, textures_[0]);
    f_->glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 8, 8, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    f_->glBindFramebuffer(GL_FRAMEBUFFER, fbo_);
    f_->glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, textures_[0], 0);
    for (int u = 0; u < 3; ++u) {
      f_->glActiveTexture(GL_TEXTURE0 + GLenum(u));
      f_->glBindTexture(GL_TEXTURE_2D, textures_[1 + u]);
      f_->glBindTexture(GL_TEXTURE_EXTERNAL_OES, textures_[4 + u]);
    }
    f_->glActiveTexture(GL_TEXTURE2);
    program_ = f_->glCreateProgram();
    const GLuint vs = compile(GL_VERTEX_SHADER, "attribute vec4 a; void main() { gl_Position = a; }");
    const GLuint fs = compile(GL_FRAGMENT_SHADER, "precision mediump float; void main() { gl_FragColor = vec4(1.0); }");
    f_->glAttachShader(program_, vs);
    f_->glAttachShader(program_, fs);
    f_->glLinkProgram(program_);
    f_->glDeleteShader(vs);
    f_->glDeleteShader(fs);
    f_->glUseProgram(program_);
    f_->glViewport(3, 4, 50, 60);
    // Attribute arrays: 0 enabled from buffer 0, 1 disabled from buffer 1, 2 enabled, 3 left alone.
    f_->glBindBuffer(GL_ARRAY_BUFFER, buffers_[0]);
    f_->glBufferData(GL_ARRAY_BUFFER, 256, nullptr, GL_STATIC_DRAW);
    f_->glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 8, reinterpret_cast<const void*>(uintptr_t(4)));
    f_->glEnableVertexAttribArray(0);
    f_->glVertexAttribPointer(2, 3, GL_SHORT, GL_TRUE, 12, reinterpret_cast<const void*>(uintptr_t(16)));
    f_->glEnableVertexAttribArray(2);
    f_->glBindBuffer(GL_ARRAY_BUFFER, buffers_[1]);
    f_->glBufferData(GL_ARRAY_BUFFER, 256, nullptr, GL_STATIC_DRAW);
    f_->glVertexAttribPointer(1, 4, GL_UNSIGNED_BYTE, GL_TRUE, 16, reinterpret_cast<const void*>(uintptr_t(8)));
    f_->glDisableVertexAttribArray(1);
    // The array buffer binding differs from every attribute's buffer.
    f_->glBindBuffer(GL_ARRAY_BUFFER, 0);
  }

 private:
  GLuint compile(GLenum type, const char* src) {
    const GLuint s = f_->glCreateShader(type);
    f_->glShaderSource(s, 1, &src, nullptr);
    f_->glCompileShader(s);
    return s;
  }
  QOpenGLExtraFunctions* f_;
  GLuint textures_[8] = {};
  GLuint buffers_[2] = {};
  GLuint fbo_ = 0;
  GLuint program_ = 0;
};

// Whether `log` has a line of `level` matching `pattern`, where "{this}" stands for `self` and "{*}"
// for any text without spaces.
inline bool matchesLine(const LogCapture& log, int level, const std::string& pattern, const std::string& self) {
  std::string p = pattern;
  for (size_t at = p.find("{this}"); at != std::string::npos; at = p.find("{this}")) p.replace(at, 6, self);
  for (const LogLine& line : log.lines()) {
    if (line.level != level) continue;
    const std::string& t = line.text;
    size_t ti = 0, pi = 0;
    bool ok = true;
    while (ok && pi < p.size()) {
      if (p.compare(pi, 3, "{*}") == 0) {
        pi += 3;
        while (ti < t.size() && t[ti] != ' ' && t[ti] != ',') ++ti;
      } else {
        ok = ti < t.size() && t[ti] == p[pi];
        ++ti;
        ++pi;
      }
    }
    if (ok && ti == t.size()) return true;
  }
  return false;
}

}  // namespace stream
}  // namespace ovktest
