#include "qtlogcategories.h"

#include <orkabasekits/log4z.h>

namespace {

// The lowest Qt message type a category shows before any QT_LOGGING_RULES: the base kit's level.
QtMsgType threshold() {
  switch (ILog4zManager::getInstance()->loggerLevel(LOG4Z_MAIN_LOGGER_ID)) {
    case LOG_LEVEL_TRACE:
    case LOG_LEVEL_DEBUG: return QtDebugMsg;
    case LOG_LEVEL_INFO: return QtInfoMsg;
    case LOG_LEVEL_WARN: return QtWarningMsg;
    case LOG_LEVEL_ERROR:
    case LOG_LEVEL_ALARM:
    case LOG_LEVEL_FATAL: return QtCriticalMsg;
    default: return QtFatalMsg;  // OFF: nothing but what ends the process
  }
}

}  // namespace

Q_LOGGING_CATEGORY(ovkStartup, "ovk.startup", threshold())
Q_LOGGING_CATEGORY(ovkQml, "ovk.qml", threshold())
Q_LOGGING_CATEGORY(ovkEgl, "ovk.egl", threshold())
Q_LOGGING_CATEGORY(ovkWgl, "ovk.wgl", threshold())
Q_LOGGING_CATEGORY(ovkGl, "ovk.gl", threshold())
