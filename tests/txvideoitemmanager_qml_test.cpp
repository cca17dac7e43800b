// The manager's QML-item operations: the item is kept as its target interface, so they share the
// list and the duplicate check with the render-item operations.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "logcapture.h"
#include "qmlopenglitem.h"
#include "txvideoitemmanager.h"

namespace {
std::string withPointer(const std::string& prefix, const void* p) {
  char text[32];
  std::snprintf(text, sizeof text, "%p", p);
  return prefix + text;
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
