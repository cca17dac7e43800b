#pragma once
#include <QtCore/qglobal.h>

// The library is built with hidden visibility: OVK_EXPORT marks what hosts use, the whole face.
// OVK_TEST_EXPORT marks the inside that the project's own suites and benchmarks reach; it exports
// only in a build with tests (OVK_TEST_EXPORTS), so an installed library built alone shows hosts
// nothing else.
#if defined(OVK_BUILD_LIBRARY)
#define OVK_EXPORT Q_DECL_EXPORT
#else
#define OVK_EXPORT Q_DECL_IMPORT
#endif

#if defined(OVK_TEST_EXPORTS)
#define OVK_TEST_EXPORT OVK_EXPORT
#else
#define OVK_TEST_EXPORT
#endif
