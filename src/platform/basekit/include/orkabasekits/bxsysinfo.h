#pragma once
// Operating-system information of the base kit.

namespace BxSysInfo {

// Detailed OS code. On Windows the codes number the releases (1 XP, 2 Vista, 3 Windows 7,
// 4 Windows 8, 5 Windows 8.1, 6 Windows 10, 7 Windows 11). On other systems, which have none of
// these, the code is 6 (a current system, "above Windows 7" in every check the library makes),
// unless the environment variable ORKA_DETAIL_OS or setDetailOSOverride() says otherwise.
int currentDetailOS();

// Test hook: a code returned by currentDetailOS() from now on; a negative value removes the override.
void setDetailOSOverride(int code);

}  // namespace BxSysInfo
