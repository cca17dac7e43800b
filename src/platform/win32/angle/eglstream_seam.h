#pragma once
// Test seam of the stand-in's EGL streams: the EGL side's own Direct3D 11 device and what its NV12
// producer was given. Faults and extension switches are the stand-in's own seam (anglesim.h).

#include <d3d11.h>

#include <vector>

namespace anglesim {
namespace seam {

// The device EGL_D3D11_DEVICE_ANGLE answers, on the adapter the GL side runs on (winsim::glAdapter:
// the decoders' default adapter unless the driver profile or the seam says otherwise). Made at first
// use, kept for the process; give a decoder device another LUID (winsim::setAdapter) to put it on
// another adapter.
ID3D11Device* streamDevice();

// One eglStreamPostD3DTextureNV12ANGLE that was taken: `memory` is winsim::textureMemoryId of the
// posted texture (equal to the decoder's when its own memory was posted), and the subresource.
struct StreamPost {
  const void* memory = nullptr;
  int subresource = 0;
};
std::vector<StreamPost> streamPosts();
void clearStreamPosts();
// Streams alive (not yet destroyed).
int liveStreams();

}  // namespace seam
}  // namespace anglesim
