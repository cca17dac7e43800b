#pragma once
// What the video item manager knows of a render target.
//
// Threads: preProcessVideoFrame() on the dispatch thread, postProcessVideoFrame() later on the GUI
// thread with the same packet, both under the manager's item-list lock (so they never overlap for
// one target, and neither may call back into the manager's registration or size operations).
// uid() from either thread; an implementation reads it under its own id lock.
//
// A target class derives from its Qt base first and from this interface second; its qt_metacast
// answers "TxVideoRenderProxyItem" with this sub-object (Q_INTERFACES with the IID below).
//
// Lifetime: a target may be destroyed while it is registered (a host deletes widgets and items
// through their parents, a Loader, their window). It leaves every item manager by itself: its class
// calls withdrawFromManagers() first thing in its destructor, which waits for a frame operation in
// flight on it, so no tick reaches a half-destroyed target. This interface's own destructor does it
// again as a last resort for classes that do not.

#include <QString>
#include <QtPlugin>

#include <memory>
#include <mutex>

#include "ovkglobal.h"

struct TxVideoFramePacket;

class OVK_EXPORT TxVideoRenderProxyItem {
 public:
  TxVideoRenderProxyItem() = default;
  TxVideoRenderProxyItem(const TxVideoRenderProxyItem&) = delete;
  TxVideoRenderProxyItem& operator=(const TxVideoRenderProxyItem&) = delete;
  virtual ~TxVideoRenderProxyItem();

  virtual qint64 uid() = 0;
  virtual QString uidString() = 0;
  // Converts the packet's frame and hands it to the target's renderer; writes rotation and mirrored.
  // An empty buffer means "no frame". Every target of the packet's uid in one tick sees the engine
  // buffer: the manager releases it after the last of them.
  virtual void preProcessVideoFrame(const std::shared_ptr<TxVideoFramePacket>& packet) = 0;
  // Applies what preProcessVideoFrame left in the packet; the buffer is empty by then.
  virtual void postProcessVideoFrame(const std::shared_ptr<TxVideoFramePacket>& packet) = 0;

 protected:
  // Takes this target out of every item manager of the process; once it returns, no manager calls
  // the target again. Waits for a tick that is calling targets on another thread.
  void withdrawFromManagers();
};

// The interface id is the class name, so qt_metacast("TxVideoRenderProxyItem") finds it.
Q_DECLARE_INTERFACE(TxVideoRenderProxyItem, "TxVideoRenderProxyItem")

namespace ovk {

// The uid a target is bound to and its text form, under the target's id lock: what uid() and
// uidString() read from any thread. Each setter is true when the record changed.
class TxUidRecord {
 public:
  bool set(qint64 uid) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (uid == uid_) return false;
    uid_ = uid;
    text_ = QString::number(uid);
    return true;
  }
  // Empty text and the current text are ignored; text that is not a decimal number binds uid 0.
  bool setText(const QString& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (text.isEmpty() || text == text_) return false;
    text_ = text;
    uid_ = text.toLongLong(nullptr, 10);
    return true;
  }
  qint64 uid() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return uid_;
  }
  QString text() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return text_;
  }

 private:
  mutable std::mutex mutex_;  // the id lock; guards: uid_, text_
  qint64 uid_ = 0;
  QString text_ = QStringLiteral("0");
};

}  // namespace ovk
