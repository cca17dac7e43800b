// Linked into GUI programs of AddressSanitizer builds (test mains and the demo).
//
// Mesa's driver is unloaded at exit, after which LeakSanitizer can no longer name the module of
// the driver's process-lifetime allocations and no suppression can match them. Keeping the driver
// loaded lets .ci/lsan.supp name it; our own leaks are still reported.
#include <dlfcn.h>

#include <initializer_list>

namespace {

__attribute__((constructor)) void pinGlDriver() {
  for (const char* path : {"/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so", "swrast_dri.so"}) {
    if (dlopen(path, RTLD_NOW | RTLD_NODELETE | RTLD_GLOBAL)) return;
  }
}

}  // namespace
