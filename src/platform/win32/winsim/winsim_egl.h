#pragma once
// Test seam of the ANGLE-like EGL stand-in. A program that links this seam has the stand-in as its
// libEGL.so.1: Qt and the library's loaders both load it, and it forwards to the system's EGL.
// Linked by tests and benchmarks only.

#include <string>
#include <vector>

#include "../angle/eglstream_seam.h"

namespace winsim {
namespace egl {

// Display extensions of the stand-in, all on by default: "EGL_ANGLE_d3d_share_handle_client_buffer",
// "EGL_ANGLE_query_surface_pointer" (and those later files register). Off: the name leaves the
// extension string, its entry points leave eglGetProcAddress, its buffer types are refused.
void setExtensionEnabled(const std::string& name, bool enabled);
// The next `times` calls of the EGL function `call` ("eglCreatePbufferSurface",
// "eglQuerySurfacePointerANGLE", ...) fail with `error` (an EGL error code, reported by the next
// eglGetError); times < 0: every call until cleared.
void failCall(const std::string& call, int error, int times = 1);
inline void failAlways(const std::string& call, int error) { failCall(call, error, -1); }
void clearFaults();
// How many injected faults of that name were delivered so far.
int faultsDelivered(const std::string& call);
// Calls of the entry point `call` since the faults were last cleared (failed ones included).
int callCount(const std::string& call);
// Names of the entry points called since the faults were last cleared, sorted (a fault sweep's list).
std::vector<std::string> callsReached();
// Pbuffers of the stand-in alive.
int liveSurfaceCount();
// A driver whose configuration `configId` (EGL_CONFIG_ID) does not bind to textures, though the
// system's does: eglGetConfigAttrib answers EGL_FALSE for EGL_BIND_TO_TEXTURE_RGB/RGBA, a choice
// that asks for either leaves it out, and texture pbuffers on it are refused.
void setConfigWithoutTextureBinding(int configId);
// Faults cleared, every extension on, every configuration as the system's, the record of stream
// posts emptied.
void reset();

// --- EGL streams (EGL_KHR_stream with ANGLE's NV12 Direct3D 11 producer) ---
// The Direct3D 11 device EGL_D3D11_DEVICE_ANGLE answers, on the GL side's adapter (winsim::glAdapter);
// give a decoder device another LUID (winsim::setAdapter) to put it on another adapter.
ID3D11Device* streamDevice();
// What the NV12 producer took, in order (eglStreamPostD3DTextureNV12ANGLE).
using StreamPost = anglesim::seam::StreamPost;
std::vector<StreamPost> streamPosts();
void clearStreamPosts();
// Streams alive (created, not yet destroyed).
int liveStreams();

}  // namespace egl
}  // namespace winsim
