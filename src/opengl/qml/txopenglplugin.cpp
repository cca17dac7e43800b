// The plugin of module "TxOpengl": the same registration as TxOpenglUtils::registerQmlType().
#include <QQmlExtensionPlugin>

#include "txquickvideorenderdelegate.h"

class TxOpenglPlugin : public QQmlExtensionPlugin {
  Q_OBJECT
  Q_PLUGIN_METADATA(IID QQmlExtensionInterface_iid)
 public:
  void registerTypes(const char* uri) override {
    if (qstrcmp(uri, "TxOpengl") == 0) TxOpenglUtils::registerQmlType();
  }
};

#include "txopenglplugin.moc"
