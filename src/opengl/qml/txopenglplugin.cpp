// The plugin of module "TxOpengl": the same registration as TxOpenglUtils::registerQmlType().
#include <QQmlExtensionPlugin>

#include <atomic>

#include "txquickvideorenderdelegate.h"

class TxOpenglPlugin : public QQmlExtensionPlugin {
  Q_OBJECT
  Q_PLUGIN_METADATA(IID QQmlExtensionInterface_iid)
 public:
  // Qt makes the plugin on its QML type loader's thread and deletes it at exit on the main thread;
  // the release and the acquire state that hand-over, which happens inside Qt, for race detectors.
  ~TxOpenglPlugin() override { (void)registered_.load(std::memory_order_acquire); }
  void registerTypes(const char* uri) override {
    if (qstrcmp(uri, "TxOpengl") == 0) TxOpenglUtils::registerQmlType();
    registered_.store(true, std::memory_order_release);
  }

 private:
  std::atomic<bool> registered_{false};
};

#include "txopenglplugin.moc"
