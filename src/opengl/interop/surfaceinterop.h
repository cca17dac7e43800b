#pragma once
// Shared helpers of the surface-interop code.

// Whether Qt's OpenGL is OpenGL ES: the current context's kind when one is current; otherwise false
// for a process without a GUI application object, else whether Qt loads OpenGL ES.
bool isOpenGLES();

// Whether the space-separated extension list names `name` as a whole word (one name is often a
// prefix of another, so a substring test would find extensions that are not there). False for null.
bool hasExtensionName(const char* list, const char* name);
