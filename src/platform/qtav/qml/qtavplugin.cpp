// The plugin of module "QtAV": the same registration as QtAV::registerQuickTypes().
#include <QQmlExtensionPlugin>

#include "QtAV/QuickVideoRenderer.h"

class QtAVPlugin : public QQmlExtensionPlugin {
  Q_OBJECT
  Q_PLUGIN_METADATA(IID QQmlExtensionInterface_iid)
 public:
  void registerTypes(const char* uri) override {
    if (qstrcmp(uri, "QtAV") == 0) QtAV::registerQuickTypes();
  }
};

#include "qtavplugin.moc"
