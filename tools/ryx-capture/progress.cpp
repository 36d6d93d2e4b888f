// progress.cpp: the capture's progress line, summary and JSON report.
#include "progress.h"

#include <cinttypes>

#include "output_sink.h"

namespace ryx_capture {
namespace {

// Plain ASCII, unlike g_format_size's non-breaking space, for logs and scripts.
std::string human_bytes(uint64_t bytes) {
  char text[32];
  if (bytes < 1000) {
    g_snprintf(text, sizeof text, "%" PRIu64 " bytes", bytes);
  } else if (bytes < 1000 * 1000) {
    g_snprintf(text, sizeof text, "%.1f kB", bytes / 1e3);
  } else if (bytes < 1000ull * 1000 * 1000) {
    g_snprintf(text, sizeof text, "%.1f MB", bytes / 1e6);
  } else {
    g_snprintf(text, sizeof text, "%.2f GB", bytes / 1e9);
  }
  return text;
}

std::string json_string(const std::string &text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char escape[8];
      g_snprintf(escape, sizeof escape, "\\u%04x", c);
      out += escape;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

}  // namespace

std::string printable(const std::string &text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (c >= 0x20 && c != 0x7f) {
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      char escape[8];
      g_snprintf(escape, sizeof escape, "\\x%02x", c);
      out += escape;
    }
  }
  return out;
}

double CaptureStats::duration_s() const {
  return first_us == INT64_MIN || end_us <= first_us ? 0.0 : (end_us - first_us) / 1e6;
}

void Progress::update(const CaptureStats &stats) {
  if (!enabled_) {
    return;
  }
  const gint64 now = g_get_monotonic_time();
  if (now > last_time_) {
    const double seconds = (now - last_time_) / 1e6;
    fps_ = (stats.frames - last_frames_) / seconds;
    bits_per_s_ = (stats.bytes - last_bytes_) * 8.0 / seconds;
  }
  last_time_ = now;
  last_frames_ = stats.frames;
  last_bytes_ = stats.bytes;
  fprintf(stderr,
          "\r\033[K%8" PRIu64 " frames  %6.1f fps  %8.2f Mbit/s  %6.1f s  lost %" PRIu64
          "  restarts %" PRIu64,
          stats.frames, fps_, bits_per_s_ / 1e6, stats.duration_s(), stats.lost_frames,
          stats.restarts);
  fflush(stderr);
  shown_ = true;
}

void Progress::print_line(const char *text) {
  if (shown_) {
    fputs("\r\033[K", stderr);
  }
  fprintf(stderr, "%s\n", text);
  shown_ = false;
}

void Progress::end() {
  if (shown_) {
    fputs("\r\033[K", stderr);
    fflush(stderr);
    shown_ = false;
  }
}

void print_summary(FILE *out, const CaptureStats &stats, Ending ending) {
  const double duration = stats.duration_s();
  const double rate = duration > 0 ? stats.bytes * 8.0 / duration / 1e6 : 0.0;
  for (size_t i = 0; i < stats.files.size(); i++) {
    // Standard output gets every file of the capture, one after the other.
    if (i == 0 || stats.files[i] != stats.files[i - 1]) {
      fprintf(out, "wrote %s\n", printable(display_name(stats.files[i])).c_str());
    }
  }
  const char *end = ending == Ending::kStreamEnded   ? "; the stream ended"
                    : ending == Ending::kInterrupted ? "; interrupted"
                                                     : "";
  fprintf(out,
          "%s %dx%d at %.4g fps: %" PRIu64 " frames (%" PRIu64
          " key), %.2f s, %s, %.2f Mbit/s, "
          "%" PRIu64 " lost, %" PRIu64 " restarts%s\n",
          stats.codec.empty() ? "video" : stats.codec.c_str(), stats.width, stats.height,
          stats.frame_rate, stats.frames, stats.key_frames, duration,
          human_bytes(stats.bytes).c_str(), rate, stats.lost_frames, stats.restarts, end);
  fflush(out);
}

std::string stats_json(const CaptureStats &stats) {
  std::string files = "[";
  for (size_t i = 0; i < stats.files.size(); i++) {
    files += (i ? ", " : "") + json_string(stats.files[i]);
  }
  files += "]";
  // %f follows the C locale: the tool sets only the locale's character set and messages.
  gchar *json = g_strdup_printf(
      "{\n  \"frames\": %" PRIu64 ",\n  \"key_frames\": %" PRIu64 ",\n  \"lost_frames\": %" PRIu64
      ",\n  \"restarts\": %" PRIu64 ",\n  \"bytes\": %" PRIu64
      ",\n  \"duration\": %.6f,\n  \"codec\": %s,\n  \"width\": %d,\n  \"height\": %d,\n"
      "  \"frame_rate\": %.6g,\n  \"files\": %s\n}\n",
      stats.frames, stats.key_frames, stats.lost_frames, stats.restarts, stats.bytes,
      stats.duration_s(), json_string(stats.codec).c_str(), stats.width, stats.height,
      stats.frame_rate, files.c_str());
  std::string text = json;
  g_free(json);
  return text;
}

}  // namespace ryx_capture
