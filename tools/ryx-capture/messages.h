// messages.h: what a capture says on stderr besides its progress line: the plug-in's and
// the video service's log, notices, and the one line of a failure.
#ifndef RYX_CAPTURE_MESSAGES_H
#define RYX_CAPTURE_MESSAGES_H

#include <glib.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "progress.h"

namespace ryx_capture {

// The log domain of the video service's client library (here the stand-in service).
constexpr const char kServiceLogDomain[] = "ryx";

// Every line is "ryx-capture: TEXT" with the text made printable. GLib's own criticals
// and errors, and the plug-in's, are left to GLib's handler, in GLib's form: they are
// faults, and G_DEBUG=fatal-criticals still makes them abort.
class Messages {
 public:
  // With verbose, the plug-in's and the service's informational messages are shown too;
  // without it, the plug-in's only next to a progress line, and with quiet never.
  Messages(Progress *progress, bool verbose, bool quiet);
  // Removes the log handlers.
  ~Messages();
  Messages(const Messages &) = delete;
  Messages &operator=(const Messages &) = delete;

  // Takes the plug-in's log (the default domain) and the service's.
  void install();
  void line(const std::string &text);

  // While held, the plug-in's warnings are kept instead of shown: a setup failure that
  // the plug-in logs and then returns as its error is printed once.
  void hold();
  // Shows what was held, except the warnings that the failure's text already holds.
  void release(const char *failure);
  // Shows what was held (unless show is false: forgets it), each distinct warning once,
  // in the order they first came, with how often it came: a replay that the plug-in
  // cannot start warns for every frame.
  void release_counted(bool show);

  // The service's warnings, oldest first, and forgets them. The service warns when a
  // stream's source gives up (a file cut short, an encoder that fails): its reason for
  // ending the stream, which the capture reports in its own last line instead of on a
  // line apart.
  std::vector<std::string> take_service_warnings();

  // Streams that the plug-in built again after an error, as its log reports them.
  uint64_t restarts() const { return restarts_.load(); }

 private:
  static void on_plugin_log(const gchar *domain, GLogLevelFlags level, const gchar *message,
                            gpointer user_data);
  static void on_service_log(const gchar *domain, GLogLevelFlags level, const gchar *message,
                             gpointer user_data);

  Progress *const progress_;
  const bool verbose_;
  const bool quiet_;
  guint plugin_handler_ = 0;
  guint service_handler_ = 0;
  std::atomic<uint64_t> restarts_{0};

  // The service logs from its sources' threads, the plug-in from whichever thread calls it.
  std::mutex mutex_;
  bool holding_ = false;
  std::vector<std::string> held_;
  std::vector<std::string> service_warnings_;
};

}  // namespace ryx_capture

#endif  // RYX_CAPTURE_MESSAGES_H
