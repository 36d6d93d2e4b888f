// log_capture.h: records what the library logs in the default domain, for tests.
//
// g_test_expect_message aborts the whole binary on a miss and g_log_set_writer_func can be
// set once per process, so tests capture through a handler that they restore afterwards.
#ifndef RYX_TEST_LOG_CAPTURE_H
#define RYX_TEST_LOG_CAPTURE_H

#include <glib.h>

#include <mutex>
#include <string>
#include <vector>

namespace ryx_test {

struct LogMessage {
  GLogLevelFlags level;
  std::string message;
};

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture &) = delete;
  LogCapture &operator=(const LogCapture &) = delete;

  std::vector<LogMessage> messages() const;
  // Messages at exactly this level (G_LOG_LEVEL_WARNING, G_LOG_LEVEL_INFO, ...).
  std::vector<std::string> at(GLogLevelFlags level) const;
  // Whether some message at this level contains the text.
  bool contains(GLogLevelFlags level, const std::string &text) const;
  void clear();

 private:
  static void handler(const gchar *domain, GLogLevelFlags level, const gchar *message,
                      gpointer self);
  guint handler_id_;
  GLogLevelFlags old_fatal_;
  mutable std::mutex mutex_;
  std::vector<LogMessage> messages_;
};

}  // namespace ryx_test

#endif  // RYX_TEST_LOG_CAPTURE_H
