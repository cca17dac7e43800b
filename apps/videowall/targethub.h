#pragma once
// Where a display registers its render targets: the library's item manager, joined to the
// dispatcher, or (in a tree without the manager) the demo's own router.
//
// Threads: GUI thread. Destroy after the dispatcher has stopped.

#include <memory>

#include "hostrouter.h"
#include "txvideoframedispatcher.h"

#ifdef VW_HAVE_ITEM_MANAGER
#include "txvideoitemmanager.h"
#endif

class TargetHub {
 public:
  explicit TargetHub(const std::shared_ptr<TxVideoFrameDispatcher>& dispatcher) {
#ifdef VW_HAVE_ITEM_MANAGER
    manager_.setVideoFrameDispatcher(dispatcher);
#else
    router_ = std::make_shared<HostRouter>();
    dispatcher->setProcesser(router_);
#endif
  }

  void add(HostTarget* target) {
#ifdef VW_HAVE_ITEM_MANAGER
    manager_.addRenderItem(target);
#else
    router_->add(target);
#endif
  }
  // Once this returns, the target is not called again.
  void remove(HostTarget* target) {
#ifdef VW_HAVE_ITEM_MANAGER
    manager_.removeRenderItem(target);
#else
    router_->remove(target);
#endif
  }

#ifdef VW_HAVE_ITEM_MANAGER
  TxVideoItemManager* manager() { return &manager_; }
#endif

 private:
#ifdef VW_HAVE_ITEM_MANAGER
  TxVideoItemManager manager_;
#else
  std::shared_ptr<HostRouter> router_;
#endif
};
