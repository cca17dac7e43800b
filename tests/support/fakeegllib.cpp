// A stand-in EGL library for the loader's tests: it is built under a debug-style name into a
// directory of its own, and exports one function only under a leading underscore.
extern "C" {

__attribute__((visibility("default"))) int eglGetError(void) { return 0x3123; }

// Exported only as "_ovk_underscore_only", as some toolchains decorate C names.
__attribute__((visibility("default"))) int _ovk_underscore_only(void) { return 42; }

}
