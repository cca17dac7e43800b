#include "winsim_egl.h"

#include "../angle/anglesim.h"
#include "../angle/eglstream_seam.h"

namespace winsim {
namespace egl {

void setExtensionEnabled(const std::string& name, bool enabled) { anglesim::seam::setExtensionEnabled(name, enabled); }
void failCall(const std::string& call, int error, int times) { anglesim::seam::failCall(call, error, times); }
void clearFaults() { anglesim::seam::clearFaults(); }
int faultsDelivered(const std::string& call) { return anglesim::seam::faultsDelivered(call); }
int callCount(const std::string& call) { return anglesim::seam::callCount(call); }
std::vector<std::string> callsReached() { return anglesim::seam::callsReached(); }
int liveSurfaceCount() { return anglesim::liveSurfaceCount(); }
void setConfigWithoutTextureBinding(int configId) { anglesim::seam::setConfigWithoutTextureBinding(configId); }
// Empties the stream posts in a step of its own after the seam's reset, so a test that starts here
// counts posts from zero.
void reset() {
  anglesim::seam::reset();
  anglesim::seam::clearStreamPosts();
}

ID3D11Device* streamDevice() { return anglesim::seam::streamDevice(); }

std::vector<StreamPost> streamPosts() { return anglesim::seam::streamPosts(); }

void clearStreamPosts() { anglesim::seam::clearStreamPosts(); }
int liveStreams() { return anglesim::seam::liveStreams(); }

}  // namespace egl
}  // namespace winsim
