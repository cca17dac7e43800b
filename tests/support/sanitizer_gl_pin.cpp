// Linked into GUI programs of sanitizer builds (test mains and the demo).
//
// Mesa's driver is unloaded at exit, after which LeakSanitizer can no longer name the module of
// the driver's process-lifetime allocations and no suppression can match them. Keeping the driver
// loaded lets .ci/lsan.supp name it; our own leaks are still reported. ThreadSanitizer needs the
// same: it aborts the process when a library named by a called_from_lib suppression is unloaded.
//
// Mesa also writes its shader cache from a thread of its own; one still busy when the process
// exits now and then crashes LeakSanitizer's tracer ("Tracer caught signal 11"), failing a test
// that passed. Sanitizer runs gain nothing from the cache, so it is off unless asked for.
#include <dlfcn.h>
#include <stdlib.h>

#include <initializer_list>

namespace {

__attribute__((constructor)) void pinGlDriver() {
  setenv("MESA_SHADER_CACHE_DISABLE", "true", 0);
  for (const char* path : {"/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so", "swrast_dri.so"}) {
    if (dlopen(path, RTLD_NOW | RTLD_NODELETE | RTLD_GLOBAL)) return;
  }
}

}  // namespace
