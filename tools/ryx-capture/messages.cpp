// messages.cpp: the plug-in's and the service's log, as lines of the capture.
#include "messages.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace ryx_capture {
namespace {

constexpr const char kRestartLine[] = "ryx stream restarted";
// The settings that the options made, which the plug-in logs at every setup.
constexpr const char kSettingsLine[] = "Ryx stream settings: ";

// Criticals and errors stay with GLib's handler; so does anything of another domain.
constexpr GLogLevelFlags kTakenLevels =
    static_cast<GLogLevelFlags>(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO |
                                G_LOG_LEVEL_DEBUG | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION);

}  // namespace

Messages::Messages(Progress *progress, bool verbose, bool quiet)
    : progress_(progress), verbose_(verbose), quiet_(quiet && !verbose) {
  streams_.emplace_back();
}

Messages::~Messages() {
  // GLib's handler ids are above zero, so 0 means nothing was installed. The handlers carry a raw
  // pointer to this object and must be gone before it is.
  if (plugin_handler_ != 0) {
    g_log_remove_handler(nullptr, plugin_handler_);
  }
  if (service_handler_ != 0) {
    g_log_remove_handler(kServiceLogDomain, service_handler_);
  }
}

void Messages::install() {
  // GLib picks a handler only when its mask covers every bit of a message's level, so without the
  // fatal flag in the mask a warning made fatal would pass this handler by.
  plugin_handler_ = g_log_set_handler(nullptr, kTakenLevels, on_plugin_log, this);
  service_handler_ = g_log_set_handler(kServiceLogDomain, kTakenLevels, on_service_log, this);
}

void Messages::line(const std::string &text) {
  std::lock_guard lock(mutex_);
  progress_->print_line(("ryx-capture: " + printable(text)).c_str());
}

size_t Messages::add_stream(const std::string &prefix) {
  std::lock_guard lock(mutex_);
  streams_.emplace_back();
  streams_.back().prefix = prefix;
  return streams_.size() - 1;
}

Messages::Stream &Messages::stream_of_locked(const char *message) {
  Stream *found = &streams_.front();
  for (Stream &stream : streams_) {
    if (stream.prefix.size() > found->prefix.size() &&
        strncmp(message, stream.prefix.c_str(), stream.prefix.size()) == 0) {
      found = &stream;
    }
  }
  return *found;
}

void Messages::hold(size_t stream) {
  std::lock_guard lock(mutex_);
  streams_.at(stream).holding = true;
}

void Messages::release(const char *failure, size_t stream) {
  std::vector<std::string> held;
  {
    std::lock_guard lock(mutex_);
    streams_.at(stream).holding = false;
    held.swap(streams_.at(stream).held);
  }
  for (const std::string &warning : held) {
    if (failure == nullptr || *failure == '\0' || warning.find(failure) == std::string::npos) {
      line(warning);
    }
  }
}

void Messages::release_counted(bool show, size_t stream) {
  std::vector<std::string> held;
  {
    std::lock_guard lock(mutex_);
    streams_.at(stream).holding = false;
    held.swap(streams_.at(stream).held);
  }
  if (!show) {
    return;
  }
  std::vector<std::pair<std::string, size_t>> counted;
  for (const std::string &warning : held) {
    auto same = std::find_if(counted.begin(), counted.end(),
                             [&warning](const auto &entry) { return entry.first == warning; });
    if (same == counted.end()) {
      counted.emplace_back(warning, 1);
    } else {
      same->second++;
    }
  }
  for (const auto &[warning, count] : counted) {
    line(count == 1 ? warning : warning + " (" + std::to_string(count) + " times)");
  }
}

std::vector<std::string> Messages::take_service_warnings() {
  std::lock_guard lock(mutex_);
  std::vector<std::string> warnings;
  warnings.swap(service_warnings_);
  return warnings;
}

uint64_t Messages::restarts(size_t stream) {
  std::lock_guard lock(mutex_);
  return streams_.at(stream).restarts;
}

bool Messages::settings(size_t stream, ServiceSettings *settings) {
  std::string text;
  {
    std::lock_guard lock(mutex_);
    text = streams_.at(stream).settings;
  }
  return !text.empty() && parse_service_settings(text, settings);
}

void Messages::on_plugin_log(const gchar * /*domain*/, GLogLevelFlags level, const gchar *message,
                             gpointer user_data) {
  auto *self = static_cast<Messages *>(user_data);
  if (message == nullptr) {
    return;
  }
  {
    std::lock_guard lock(self->mutex_);
    Stream &stream = self->stream_of_locked(message);
    const char *text = message + stream.prefix.size();
    if (strstr(text, kRestartLine) != nullptr) {
      stream.restarts++;
    }
    if ((level & G_LOG_LEVEL_INFO) && g_str_has_prefix(text, kSettingsLine)) {
      stream.settings = text + strlen(kSettingsLine);
    }
    if ((level & G_LOG_LEVEL_WARNING) && stream.holding) {
      stream.held.emplace_back(message);
      return;
    }
  }
  // Warnings always; informational lines with -v, or on a terminal unless -q; debug lines
  // with -v.
  const bool informational = (level & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) != 0;
  if ((level & G_LOG_LEVEL_WARNING) || self->verbose_ ||
      (informational && self->progress_->enabled() && !self->quiet_)) {
    self->line(message);
  }
}

void Messages::on_service_log(const gchar * /*domain*/, GLogLevelFlags level, const gchar *message,
                              gpointer user_data) {
  auto *self = static_cast<Messages *>(user_data);
  if (message == nullptr) {
    return;
  }
  if (level & G_LOG_LEVEL_WARNING) {
    std::lock_guard lock(self->mutex_);
    self->service_warnings_.emplace_back(message);
  } else if (self->verbose_) {
    self->line(message);
  }
}

}  // namespace ryx_capture
