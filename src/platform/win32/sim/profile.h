#pragma once
// The driver the simulated platform stands for: one named profile for the whole process, chosen by
// the environment variable OVK_SIM_PROFILE when the simulation is first used. It fixes what a user's
// machine offers: the WGL extension string, the adapters (the one devices are made on and the one
// the GL side, ANGLE's device or the WGL driver, runs on) with their LUIDs and the OPTIONS4
// NV12-sharing bit, whether Direct3D 9Ex exists, and the GPU timeline's delay.
//   "desktop"          a current desktop driver (the default): WGL_NV_DX_interop and
//                      WGL_NV_DX_interop2, one adapter, NV12 sharing, Direct3D 9Ex;
//   "interop1-only"    an older driver with WGL_NV_DX_interop only;
//   "hybrid-gpu"       a laptop with two adapters: devices are made on one, GL runs on the other;
//   "no-nv12-sharing"  a driver without the OPTIONS4 NV12-sharing bit.
// An unknown name is reported on standard error and the default is used. The test seam's reset()
// restores the profile's values; the seam's setters change them for one test.

#include <string>
#include <vector>

#include "../records/simrecords.h"

namespace winsim_impl {

struct Profile {
  std::string name;
  std::string wglExtensions;
  winsim::AdapterDesc deviceAdapter;  // what D3D11CreateDevice and Direct3D 9 devices report
  winsim::AdapterDesc glAdapter;      // the adapter GL (ANGLE's own device, the WGL driver) runs on
  bool d3d9ExCapable = true;          // Direct3DCreate9Ex succeeds
  int gpuDelayMs = 4;                 // how long a device's GPU work takes to complete, at start
};

// The process's profile, read once from OVK_SIM_PROFILE.
const Profile& processProfile();
// The names a profile may have, the default first.
std::vector<std::string> profileNames();
// The profile of that name; false (and `out` untouched) for an unknown name.
bool findProfile(const std::string& name, Profile* out);

// What the running process uses now: the profile's values unless the seam changed them.
winsim::AdapterDesc glAdapterDesc();
bool d3d9ExCapable();
// The GPU timeline's delay the profile starts with (the timeline keeps the current one).
int profileGpuDelayMs();

namespace seam {
void setGLAdapter(const winsim::AdapterDesc& desc);
void setD3D9ExCapable(bool capable);
// Every value above back to the process profile's.
void restoreProfile();
}  // namespace seam

}  // namespace winsim_impl
