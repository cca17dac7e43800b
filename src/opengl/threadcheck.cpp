/*
 * Backs the GL-context check by asking Qt about the calling thread.
 */
#include "threadcheck.h"

#include <QOpenGLContext>

namespace ovk {

// A context made current without Qt reads as none.
bool glContextCurrent() { return QOpenGLContext::currentContext() != nullptr; }

}  // namespace ovk
