// messages.h: what a capture says on stderr besides its progress line: the plug-in's and
// the video service's log, notices, and the one line of a failure.
#ifndef RYX_CAPTURE_MESSAGES_H
#define RYX_CAPTURE_MESSAGES_H

#include <glib.h>

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "options.h"
#include "progress.h"

namespace ryx_capture {

// The log domain of the video service's client library (here the stand-in service).
constexpr const char kServiceLogDomain[] = "ryx";

// Every line is "ryx-capture: TEXT" with the text made printable. GLib's own criticals
// and errors, and the plug-in's, are left to GLib's handler, in GLib's form: they are
// faults, and G_DEBUG=fatal-criticals still makes them abort.
//
// The plug-in's lines are kept apart by stream: each reader of a capture of several
// streams puts its own prefix (its log_prefix) in front of its lines. Stream 0 has no
// prefix and takes every line that no other stream's prefix claims.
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

  // A stream whose reader's lines begin with prefix (not empty); its number for the
  // calls below.
  size_t add_stream(const std::string &prefix);

  // While held, the stream's warnings from the plug-in are kept instead of shown: a setup
  // failure that the plug-in logs and then returns as its error is printed once.
  void hold(size_t stream = 0);
  // Shows what was held, except the warnings that the failure's text already holds.
  void release(const char *failure, size_t stream = 0);
  // Shows what was held (unless show is false: forgets it), each distinct warning once,
  // in the order they first came, with how often it came: a replay that the plug-in
  // cannot start warns for every frame.
  void release_counted(bool show, size_t stream = 0);

  // The service's warnings, oldest first, and forgets them. The service warns when a
  // stream's source gives up (a file cut short, an encoder that fails): its reason for
  // ending the stream, which the capture reports in its own last line instead of on a
  // line apart. They name no stream.
  std::vector<std::string> take_service_warnings();

  // Streams that the plug-in built again after an error, as its log reports them.
  uint64_t restarts(size_t stream = 0);
  // The settings that the plug-in made of the stream's options, from its settings line at
  // setup; FALSE before that line came, or when it does not read as settings.
  bool settings(size_t stream, ServiceSettings *settings);

 private:
  struct Stream {
    std::string prefix;
    bool holding = false;
    std::vector<std::string> held;
    uint64_t restarts = 0;
    std::string settings;  // the text of the last settings line
  };

  static void on_plugin_log(const gchar *domain, GLogLevelFlags level, const gchar *message,
                            gpointer user_data);
  static void on_service_log(const gchar *domain, GLogLevelFlags level, const gchar *message,
                             gpointer user_data);
  // The stream whose prefix begins the message, the longest such; with the lock held.
  Stream &stream_of_locked(const char *message);

  Progress *const progress_;
  const bool verbose_;
  const bool quiet_;
  guint plugin_handler_ = 0;
  guint service_handler_ = 0;

  // The service logs from its sources' threads, the plug-in from whichever thread calls it.
  std::mutex mutex_;
  std::deque<Stream> streams_;  // stable: lines find their stream while others are added
  std::vector<std::string> service_warnings_;
};

}  // namespace ryx_capture

#endif  // RYX_CAPTURE_MESSAGES_H
