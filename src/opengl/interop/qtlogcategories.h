#pragma once
// Categories of the lines the library writes through Qt's message logger (everything else goes
// through the base kit's logger). Each shows warnings and above by default, or from the level that
// ORKA_LOG_LEVEL names (the base kit's level); QT_LOGGING_RULES (for example "ovk.egl.debug=true"
// or "ovk.*=true") overrides both. The texts of the lines are unchanged.
#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(ovkStartup)  // "ovk.startup": render.ini and the start-up line
Q_DECLARE_LOGGING_CATEGORY(ovkQml)      // "ovk.qml": the QML item
Q_DECLARE_LOGGING_CATEGORY(ovkEgl)      // "ovk.egl": the EGL interop resources and diagnostics
Q_DECLARE_LOGGING_CATEGORY(ovkWgl)      // "ovk.wgl": the WGL_NV_DX_interop resources
Q_DECLARE_LOGGING_CATEGORY(ovkGl)       // "ovk.gl": the GL extension resolver
