#pragma once
// Shared helpers of the surface-interop code.

// Whether Qt's OpenGL is OpenGL ES: the current context's kind when one is current; otherwise false
// for a process without a GUI application object, else whether Qt loads OpenGL ES.
bool isOpenGLES();

// Whether the space-separated extension list names `name` as a whole word (one name is often a
// prefix of another, so a substring test would find extensions that are not there). False for null.
bool hasExtensionName(const char* list, const char* name);

namespace ovk {
namespace interop {

// Reports a failed map to the engine unless the resource's closing mark is raised.
template <class Resource>
void reportMapFailure(Resource* resource) {
  if (!resource->is_starting_close()) resource->set_surface_map_failed();
}

}  // namespace interop
}  // namespace ovk
