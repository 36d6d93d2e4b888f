// log_capture.cpp: the g_log handler behind LogCapture.
#include "support/log_capture.h"

namespace ryx_test {

// Records GLib messages of the default domain while the object lives. The constructor narrows the
// fatal mask and installs the handler, which appends under the mutex; the queries take the same
// mutex and return copies. The destructor undoes both, so overlapping captures must end in reverse
// order.
LogCapture::LogCapture() {
  // Leaves only errors and recursion fatal, so a logged warning or critical can be examined
  // instead of aborting the test.
  old_fatal_ = g_log_set_always_fatal(static_cast<GLogLevelFlags>(G_LOG_FATAL_MASK));
  handler_id_ = g_log_set_handler(
      nullptr,
      static_cast<GLogLevelFlags>(G_LOG_LEVEL_MASK | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION),
      &LogCapture::handler, this);
}

LogCapture::~LogCapture() {
  g_log_remove_handler(nullptr, handler_id_);
  g_log_set_always_fatal(old_fatal_);
}

void LogCapture::handler(const gchar *, GLogLevelFlags level, const gchar *message, gpointer self) {
  auto *capture = static_cast<LogCapture *>(self);
  std::lock_guard<std::mutex> lock(capture->mutex_);
  capture->messages_.push_back(
      {static_cast<GLogLevelFlags>(level & G_LOG_LEVEL_MASK), message ? message : ""});
}

std::vector<LogMessage> LogCapture::messages() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return messages_;
}

std::vector<std::string> LogCapture::at(GLogLevelFlags level) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> texts;
  for (const auto &m : messages_) {
    if (m.level == level) {
      texts.push_back(m.message);
    }
  }
  return texts;
}

bool LogCapture::contains(GLogLevelFlags level, const std::string &text) const {
  // at() locks the non-recursive mutex itself, so it must not be held here.
  for (const auto &m : at(level)) {
    if (m.find(text) != std::string::npos) {
      return true;
    }
  }
  return false;
}

void LogCapture::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  messages_.clear();
}

}  // namespace ryx_test
