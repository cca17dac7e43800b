#pragma once
#include <QtCore/qglobal.h>

#if defined(OVK_BUILD_LIBRARY)
#define OVK_EXPORT Q_DECL_EXPORT
#else
#define OVK_EXPORT Q_DECL_IMPORT
#endif
