#pragma once
// Qt's messages while a capture lives (from any thread), as text: the interop resources that log
// through Qt's message logger are checked with it.

#include <QString>
#include <QtGlobal>

#include <mutex>
#include <string>
#include <vector>

namespace ovktest {

class QtMessages {
 public:
  QtMessages() {
    clear();
    previous_ = qInstallMessageHandler(&QtMessages::handle);
  }
  ~QtMessages() { qInstallMessageHandler(previous_); }
  QtMessages(const QtMessages&) = delete;
  QtMessages& operator=(const QtMessages&) = delete;

  // Lines containing `part`.
  static int count(const std::string& part) {
    std::lock_guard<std::mutex> lock(state().mutex);
    int n = 0;
    for (const Line& l : state().lines) n += l.text.find(part) != std::string::npos;
    return n;
  }
  static int count(QtMsgType type, const std::string& part) {
    std::lock_guard<std::mutex> lock(state().mutex);
    int n = 0;
    for (const Line& l : state().lines) n += l.type == type && l.text.find(part) != std::string::npos;
    return n;
  }
  static bool containsText(const std::string& part) { return count(part) > 0; }
  // Lines starting with `prefix`.
  static int countPrefix(const std::string& prefix) {
    std::lock_guard<std::mutex> lock(state().mutex);
    int n = 0;
    for (const Line& l : state().lines) n += l.text.compare(0, prefix.size(), prefix) == 0;
    return n;
  }
  static std::string text() {
    std::lock_guard<std::mutex> lock(state().mutex);
    std::string out;
    for (const Line& l : state().lines) out += l.text + "\n";
    return out;
  }
  static void clear() {
    std::lock_guard<std::mutex> lock(state().mutex);
    state().lines.clear();
  }

 private:
  struct Line {
    QtMsgType type;
    std::string text;
  };
  struct State {
    std::mutex mutex;  // guards: lines (messages come from render threads too)
    std::vector<Line> lines;
  };
  static State& state() {
    static State s;
    return s;
  }
  static void handle(QtMsgType type, const QMessageLogContext&, const QString& msg) {
    std::lock_guard<std::mutex> lock(state().mutex);
    state().lines.push_back({type, msg.toStdString()});
  }
  QtMessageHandler previous_ = nullptr;
};

}  // namespace ovktest
