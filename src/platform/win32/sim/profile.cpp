/*
 * Builds the named driver profiles and holds two sets of values: the process profile, fixed at
 * first use, and a current copy that tests may change. The GL adapter and the Direct3D 9Ex answer
 * come from the current copy under its mutex. The starting GPU delay and the default WGL
 * extensions come straight from the process profile, so the seam does not affect them.
 */
#include "profile.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace winsim_impl {
namespace {

constexpr const char* kBothInterops = "WGL_ARB_extension_string WGL_NV_DX_interop WGL_NV_DX_interop2";

Profile desktop() {
  Profile p;
  p.name = "desktop";
  p.wglExtensions = kBothInterops;
  p.deviceAdapter.extendedNV12SharedTextureSupported = true;
  // Copied after the sharing bit is set, so both adapters carry it.
  p.glAdapter = p.deviceAdapter;  // one adapter: GL runs where the devices are made
  return p;
}

// Starts from the desktop values and changes only what differs. An unrecognised name would yield
// desktop values under that name, so findProfile() checks names first.
Profile makeProfile(const std::string& name) {
  Profile p = desktop();
  p.name = name;
  if (name == "interop1-only") {
    p.wglExtensions = "WGL_ARB_extension_string WGL_NV_DX_interop";
  } else if (name == "hybrid-gpu") {
    // The decoder runs on the discrete adapter, the display (and so GL) on the integrated one.
    p.deviceAdapter.description = L"Simulated Discrete Adapter";
    p.deviceAdapter.vendorId = 0x10DE;
    // The two LUIDs must differ, as they identify the adapters as separate ones.
    p.deviceAdapter.luid = {0x2001, 0};
    p.glAdapter.description = L"Simulated Integrated Adapter";
    p.glAdapter.vendorId = 0x8086;
    p.glAdapter.luid = {0x1001, 0};
  } else if (name == "no-nv12-sharing") {
    p.deviceAdapter.extendedNV12SharedTextureSupported = false;
    // Cleared on both, because desktop() gave each adapter its own copy of the bit.
    p.glAdapter.extendedNV12SharedTextureSupported = false;
  }
  return p;
}

// What the seam changed, over the profile (guarded by the mutex).
struct Current {
  std::mutex mutex;  // guards: values
  Profile values;
};

Current& current() {
  static Current* c = [] {
    auto* made = new Current;  // never destroyed: devices may ask during static destruction
    made->values = processProfile();
    return made;
  }();
  return *c;
}

}  // namespace

std::vector<std::string> profileNames() { return {"desktop", "interop1-only", "hybrid-gpu", "no-nv12-sharing"}; }

bool findProfile(const std::string& name, Profile* out) {
  for (const std::string& known : profileNames()) {
    if (known == name) {
      *out = makeProfile(name);
      return true;
    }
  }
  return false;
}

const Profile& processProfile() {
  static const Profile profile = [] {
    Profile p = desktop();
    const char* chosen = std::getenv("OVK_SIM_PROFILE");
    // An unset or empty variable selects desktop silently. A failed lookup leaves p untouched, so
    // the desktop values also survive an unknown name.
    if (chosen && *chosen && !findProfile(chosen, &p)) {
      std::string names;
      for (const std::string& n : profileNames()) names += (names.empty() ? "" : ", ") + n;
      std::fprintf(stderr, "OVK_SIM_PROFILE: unknown driver profile \"%s\" (known: %s); using \"desktop\"\n", chosen,
                   names.c_str());
    }
    return p;
  }();
  return profile;
}

// Returns a copy made under the lock, so a later setter cannot change what the caller holds.
winsim::AdapterDesc glAdapterDesc() {
  Current& c = current();
  std::lock_guard<std::mutex> lock(c.mutex);
  return c.values.glAdapter;
}

bool d3d9ExCapable() {
  Current& c = current();
  std::lock_guard<std::mutex> lock(c.mutex);
  return c.values.d3d9ExCapable;
}

int profileGpuDelayMs() { return processProfile().gpuDelayMs; }

namespace seam {

void setGLAdapter(const winsim::AdapterDesc& desc) {
  Current& c = current();
  std::lock_guard<std::mutex> lock(c.mutex);
  c.values.glAdapter = desc;
}

void setD3D9ExCapable(bool capable) {
  Current& c = current();
  std::lock_guard<std::mutex> lock(c.mutex);
  c.values.d3d9ExCapable = capable;
}

void restoreProfile() {
  Current& c = current();
  std::lock_guard<std::mutex> lock(c.mutex);
  // Replaces the whole set, so a value added to Profile is restored without a change here.
  c.values = processProfile();
}

}  // namespace seam
}  // namespace winsim_impl

namespace winsim {
std::string defaultWGLExtensions() { return winsim_impl::processProfile().wglExtensions; }
}  // namespace winsim
