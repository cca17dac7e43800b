#pragma once
// Shared helpers of the surface-interop code.

// Whether Qt's OpenGL is OpenGL ES: the current context's kind when one is current; otherwise false
// for a process without a GUI application object, else whether Qt loads OpenGL ES.
bool isOpenGLES();
