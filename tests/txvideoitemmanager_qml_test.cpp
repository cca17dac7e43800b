// The manager's QML-item operations: the item is kept as its target interface, so they share the
// list and the duplicate check with the render-item operations.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <ostrel/txclock.h>
#include <ostrel/txvideoimagebuffer.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "fakerendertarget.h"
#include "logcapture.h"
#include "qmlopenglitem.h"
#include "txvideoitemmanager.h"

namespace {
std::string withPointer(const std::string& prefix, const void* p) {
  char text[32];
  std::snprintf(text, sizeof text, "%p", p);
  return prefix + text;
}

class ExposedManager : public TxVideoItemManager {
 public:
  using TxVideoItemManager::processVideoFrames;
};

// One tick with a small frame for each uid, on a thread of its own as the dispatch thread would.
void tick(ExposedManager& manager, const std::vector<long long>& uids) {
  TxVideoFrameBatch batch;
  for (long long uid : uids) {
    auto packet = std::make_shared<TxVideoFramePacket>();
    packet->uid = uid;
    packet->buffer = TxSoftwareVideoBuffer::create(0, 8, 8);
    batch[uid] = packet;
  }
  std::thread([&] { manager.processVideoFrames(std::move(batch)); }).join();
  QCoreApplication::sendPostedEvents(&manager);
}
}  // namespace

TEST(TxVideoItemManagerQml, QmlItemsShareTheListWithRenderItems) {
  QmlOpenglItem item;
  item.setUidString(QStringLiteral("42"));
  QmlOpenglItem other;
  TxVideoItemManager manager;
  EXPECT_EQ(TxVideoItemManager::renderProxyOf(&item), static_cast<TxVideoRenderProxyItem*>(&item));

  ovktest::LogCapture capture;
  const std::string prefix = "<VideoDispatcher> <VideoItemMgr> ";
  manager.addItem(&item);
  manager.addRenderItem(&item);  // the same target through its interface: already there
  manager.addItems({&item, nullptr, &other});
  manager.removeItem(&item);
  manager.addRenderItem(&item);  // gone, so added again

  std::vector<std::string> texts;
  for (const auto& l : capture.lines()) {
    if (l.text.rfind(prefix, 0) == 0) texts.push_back(l.text);
  }
  const std::vector<std::string> expected = {
      withPointer(prefix + "add video item: ", &item),
      prefix + "add video items count: 3",
      withPointer(prefix + "add video item: ", &other),
      withPointer(prefix + "remove video item: ", &item),
      withPointer(prefix + "add video renderItem: ", static_cast<TxVideoRenderProxyItem*>(&item)) +
          ", uid: 42",
  };
  EXPECT_EQ(texts, expected) << capture.dump();
  manager.clear();
}

// A QML item bound to a uid whose frames come, but never added to an item manager, shows nothing: one
// warning names the uid, the item and addItem. An item outside the manager whose uid a target of the
// manager shows (a host's own wrapper feeding it) is no mistake; an item another manager holds is
// named by the manager's own warning, since a target of that manager does not show these frames.
TEST(TxVideoItemManagerQml, AnItemNeverAddedWhoseFramesComeGivesOneWarning) {
  ovktest::LogCapture capture(LOG_LEVEL_WARN);
  const int64_t savedDelta = gDeltaOfSteadyAndWallTime.load();
  QmlOpenglItem forgotten, wrapped, elsewhere, addedAndRemoved;
  forgotten.setUidString(QStringLiteral("42"));
  wrapped.setUidString(QStringLiteral("43"));
  elsewhere.setUidString(QStringLiteral("44"));
  addedAndRemoved.setUidString(QStringLiteral("45"));
  ovktest::FakeRenderTarget wrapper(43);
  ExposedManager manager;
  TxVideoItemManager other;
  manager.addRenderItem(&wrapper);
  other.addItem(&elsewhere);
  manager.addItem(&addedAndRemoved);
  manager.removeItem(&addedAndRemoved);

  tick(manager, {42, 43, 44, 45});
  EXPECT_TRUE(capture.lines().empty()) << "the layout may still be built\n" << capture.dump();
  gDeltaOfSteadyAndWallTime -= 3000;
  tick(manager, {42, 43, 44, 45});
  tick(manager, {42, 43, 44, 45});
  gDeltaOfSteadyAndWallTime -= 60000;
  tick(manager, {42, 43, 44, 45});
  const std::vector<ovktest::LogLine> lines = capture.lines();
  ASSERT_EQ(lines.size(), 2u) << capture.dump();
  EXPECT_EQ(lines[0].level, LOG_LEVEL_WARN);
  EXPECT_EQ(lines[0].text, withPointer("<OpenglVideoItem> frames of uid 42 arrive, but the QML item bound to it was "
                                       "never added to an item manager: call TxVideoItemManager::addItem(item), "
                                       "also invokable from QML - this: ",
                                       &forgotten));
  EXPECT_EQ(lines[1].text.rfind("<VideoDispatcher> <VideoItemMgr> frames of uid 44 arrive, but no render target "
                                "shows it: ", 0), 0u)
      << lines[1].text;

  // Several at once share the line.
  capture.clear();
  QmlOpenglItem second, third;
  second.setUidString(QStringLiteral("46"));
  third.setUidString(QStringLiteral("46"));
  ExposedManager another;
  tick(another, {42, 46});
  gDeltaOfSteadyAndWallTime -= 3000;
  tick(another, {42, 46});
  const std::vector<ovktest::LogLine> shared = capture.lines();
  ASSERT_EQ(shared.size(), 1u) << capture.dump();
  const std::string items = withPointer("", &second) + " and " + withPointer("", &third);
  const std::string itemsOtherOrder = withPointer("", &third) + " and " + withPointer("", &second);
  const std::string head = "<OpenglVideoItem> frames of uids 42 and 46 arrive, but the QML items bound to them were "
                           "never added to an item manager: call TxVideoItemManager::addItem(item) for each, also "
                           "invokable from QML - items: " + withPointer("", &forgotten) + ", ";
  EXPECT_TRUE(shared[0].text == head + items || shared[0].text == head + itemsOtherOrder) << shared[0].text;
  gDeltaOfSteadyAndWallTime.store(savedDelta);
}
