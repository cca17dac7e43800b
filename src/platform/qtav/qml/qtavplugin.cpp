// The plugin of module "QtAV": the player library's QML renderers under their published names.
#include <QQmlExtensionPlugin>

#include "QtAVSeam/quickrenderers.h"

class QtAVPlugin : public QQmlExtensionPlugin {
  Q_OBJECT
  Q_PLUGIN_METADATA(IID QQmlExtensionInterface_iid)
 public:
  void registerTypes(const char* uri) override {
    if (qstrcmp(uri, "QtAV") == 0) QtAV::registerQuickTypes();
  }
};

#include "qtavplugin.moc"
