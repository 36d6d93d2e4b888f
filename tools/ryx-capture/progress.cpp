// progress.cpp: the capture's progress line, summary and JSON report.
#include "progress.h"

#include <algorithm>
#include <cinttypes>

#include "output_sink.h"

namespace ryx_capture {
namespace {

// Plain ASCII, unlike g_format_size's non-breaking space, for logs and scripts.
std::string human_bytes(uint64_t bytes) {
  char text[32];
  // The unit is chosen before rounding, in steps of 1000: 999 gives "999 bytes", 4100 gives "4.1
  // kB", and 999999 still falls under kB and reads "1000.0 kB".
  if (bytes < 1000) {
    g_snprintf(text, sizeof text, "%" PRIu64 " bytes", bytes);
  } else if (bytes < 1000ull * 1000) {
    g_snprintf(text, sizeof text, "%.1f kB", bytes / 1e3);
  } else if (bytes < 1000ull * 1000 * 1000) {
    g_snprintf(text, sizeof text, "%.1f MB", bytes / 1e6);
  } else {
    g_snprintf(text, sizeof text, "%.2f GB", bytes / 1e9);
  }
  return text;
}

// Returns the text with its quotes around it. Bytes from 0x80 up pass unchanged, so UTF-8
// sequences stay whole; the loop variable must be unsigned, or on a platform with signed char
// those bytes would compare below 0x20 and be escaped.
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

// Meant for reading, not for parsing back: a backslash is not doubled, so a real newline and a
// typed "\n" come out alike.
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
  // An unset start must be caught before the subtraction, which would overflow from INT64_MIN. An
  // unset end is caught by the second test. From 1000000 to 1120000 the result is 0.12.
  return first_us == INT64_MIN || end_us <= first_us ? 0.0 : (end_us - first_us) / 1e6;
}

void Progress::update(const std::vector<const CaptureStats *> &streams) {
  if (!enabled_) {
    return;
  }
  const gint64 now = g_get_monotonic_time();
  // The first update measures from the construction of the object, where last_time_ is first set.
  const double seconds = now > last_time_ ? (now - last_time_) / 1e6 : 0.0;
  uint64_t frames = 0, bytes = 0, lost = 0, restarts = 0;
  double duration = 0;
  // Counts are matched to streams by index, so each call must pass the streams in the same order.
  // A stream not seen before starts from 0.
  last_stream_frames_.resize(streams.size(), 0);
  // The worst stream: the most frames lost, then the fewest frames since the last update.
  size_t worst = 0;
  uint64_t worst_new = 0;
  for (size_t i = 0; i < streams.size(); i++) {
    const CaptureStats &stats = *streams[i];
    frames += stats.frames;
    bytes += stats.bytes;
    lost += stats.lost_frames;
    restarts += stats.restarts;
    duration = std::max(duration, stats.duration_s());
    // The minimum keeps the unsigned difference from wrapping: 120 after 100 gives 20, while 90
    // after 100 gives 0.
    const uint64_t fresh = stats.frames - std::min(stats.frames, last_stream_frames_[i]);
    last_stream_frames_[i] = stats.frames;
    // The first stream seeds the comparison, and a full tie keeps the earlier one. With 3 frames
    // lost in both of two streams and 10 and 4 fresh frames, the second becomes the worst.
    if (i == 0 || stats.lost_frames > streams[worst]->lost_frames ||
        (stats.lost_frames == streams[worst]->lost_frames && fresh < worst_new)) {
      worst = i;
      worst_new = fresh;
    }
  }
  // With no time elapsed there is nothing to divide by, so the rates of the previous update stay
  // on show.
  if (seconds > 0) {
    fps_ = (frames - std::min(frames, last_frames_)) / seconds;
    bits_per_s_ = (bytes - std::min(bytes, last_bytes_)) * 8.0 / seconds;
  }
  last_time_ = now;
  last_frames_ = frames;
  last_bytes_ = bytes;
  // The line is erased and redrawn in place, and ends without a newline so that the next update
  // can do the same. The time shown is the longest stream's, not a sum.
  fprintf(stderr,
          "\r\033[K%8" PRIu64 " frames  %6.1f fps  %8.2f Mbit/s  %6.1f s  lost %" PRIu64
          "  restarts %" PRIu64,
          frames, fps_, bits_per_s_ / 1e6, duration, lost, restarts);
  if (streams.size() > 1) {
    fprintf(stderr, "  %zu streams, worst %s: %.1f fps, lost %" PRIu64, streams.size(),
            printable(display_name(streams[worst]->output)).c_str(),
            seconds > 0 ? worst_new / seconds : 0.0, streams[worst]->lost_frames);
  }
  fflush(stderr);
  shown_ = true;
}

// The text takes the place of the progress line, which comes back with the next update. It is
// printed even when the progress line is disabled.
void Progress::print_line(const char *text) {
  if (shown_) {
    fputs("\r\033[K", stderr);
  }
  fprintf(stderr, "%s\n", text);
  shown_ = false;
}

// Does nothing when no line is on the screen, so a repeated call is harmless.
void Progress::end() {
  if (shown_) {
    fputs("\r\033[K", stderr);
    fflush(stderr);
    shown_ = false;
  }
}

namespace {

const char *ending_text(Ending ending) {
  return ending == Ending::kStreamEnded   ? "; the stream ended"
         : ending == Ending::kInterrupted ? "; interrupted"
                                          : "";
}

// "h264 320x240 at 25 fps: 3 frames (1 key), 0.12 s, 4.1 kB, 0.27 Mbit/s, 0 lost, 0
// restarts".
std::string stream_line(const CaptureStats &stats) {
  const double duration = stats.duration_s();
  // 4100 bytes in 0.12 s give 4100 * 8 / 0.12 / 1e6, about 0.27 Mbit/s. A stream without a
  // duration gets 0 instead of a division by zero.
  const double rate = duration > 0 ? stats.bytes * 8.0 / duration / 1e6 : 0.0;
  g_autofree gchar *line =
      g_strdup_printf("%s %dx%d at %.4g fps: %" PRIu64 " frames (%" PRIu64
                      " key), %.2f s, %s, %.2f Mbit/s, %" PRIu64 " lost, %" PRIu64 " restarts",
                      stats.codec.empty() ? "video" : stats.codec.c_str(), stats.width,
                      stats.height, stats.frame_rate, stats.frames, stats.key_frames, duration,
                      human_bytes(stats.bytes).c_str(), rate, stats.lost_frames, stats.restarts);
  return line;
}

// Yields only the members, without braces or a comma after the last, so that stats_json can place
// them both at the top level and inside an entry of "streams". The indent goes before each key.
std::string entry_json(const CaptureStats &stats, const char *indent) {
  std::string files = "[";
  for (size_t i = 0; i < stats.files.size(); i++) {
    files += (i ? ", " : "") + json_string(stats.files[i]);
  }
  files += "]";
  // %f follows the C locale: the tool sets only the locale's character set and messages.
  g_autofree gchar *json = g_strdup_printf(
      "%s\"frames\": %" PRIu64 ",\n%s\"key_frames\": %" PRIu64 ",\n%s\"lost_frames\": %" PRIu64
      ",\n%s\"restarts\": %" PRIu64 ",\n%s\"bytes\": %" PRIu64
      ",\n%s\"duration\": %.6f,\n%s\"codec\": %s,\n%s\"width\": %d,\n%s\"height\": %d,\n"
      "%s\"frame_rate\": %.6g,\n%s\"files\": %s",
      indent, stats.frames, indent, stats.key_frames, indent, stats.lost_frames, indent,
      stats.restarts, indent, stats.bytes, indent, stats.duration_s(), indent,
      json_string(stats.codec).c_str(), indent, stats.width, indent, stats.height, indent,
      stats.frame_rate, indent, files.c_str());
  return json;
}

}  // namespace

void print_summary(FILE *out, const std::vector<StreamReport> &streams) {
  for (const StreamReport &stream : streams) {
    const std::vector<std::string> &files = stream.stats.files;
    for (size_t i = 0; i < files.size(); i++) {
      // Standard output gets every file of the capture, one after the other.
      if (i == 0 || files[i] != files[i - 1]) {
        fprintf(out, "wrote %s\n", printable(display_name(files[i])).c_str());
      }
    }
  }
  // A lone stream needs neither its name in front nor a line of totals.
  if (streams.size() == 1) {
    fprintf(out, "%s%s\n", stream_line(streams[0].stats).c_str(), ending_text(streams[0].ending));
    fflush(out);
    return;
  }
  CaptureStats total;
  size_t failed = 0;
  for (const StreamReport &stream : streams) {
    const CaptureStats &stats = stream.stats;
    const std::string name = printable(display_name(stats.output));
    if (!stats.error.empty()) {
      failed++;
      fprintf(out, "%s: failed: %s\n", name.c_str(), printable(stats.error).c_str());
    } else {
      fprintf(out, "%s: %s%s\n", name.c_str(), stream_line(stats).c_str(),
              ending_text(stream.ending));
    }
    // A failed stream's counts go into the totals too, for what it captured before it failed.
    total.frames += stats.frames;
    total.key_frames += stats.key_frames;
    total.bytes += stats.bytes;
    total.lost_frames += stats.lost_frames;
    total.restarts += stats.restarts;
  }
  // The temporary string behind c_str() lives until the end of this whole call, so its pointer is
  // still valid when fprintf reads it.
  fprintf(out,
          "%zu streams%s: %" PRIu64 " frames (%" PRIu64 " key), %s, %" PRIu64 " lost, %" PRIu64
          " restarts\n",
          streams.size(), failed > 0 ? (", " + std::to_string(failed) + " failed").c_str() : "",
          total.frames, total.key_frames, human_bytes(total.bytes).c_str(), total.lost_frames,
          total.restarts);
  fflush(out);
}

std::string stats_json(const std::vector<StreamReport> &streams) {
  CaptureStats total;
  double duration = 0;
  std::string files = "[";
  std::string entries;
  for (const StreamReport &stream : streams) {
    const CaptureStats &stats = stream.stats;
    total.frames += stats.frames;
    total.key_frames += stats.key_frames;
    total.lost_frames += stats.lost_frames;
    total.restarts += stats.restarts;
    total.bytes += stats.bytes;
    // The longest stream gives the total duration; frames and bytes are summed.
    duration = std::max(duration, stats.duration_s());
    for (const std::string &file : stats.files) {
      // The list already holds its "[", so a size above 1 means that a file precedes this one and
      // a comma is due.
      files += (files.size() > 1 ? ", " : "") + json_string(file);
    }
    entries += std::string(entries.empty() ? "" : ",\n") +
               "    {\n      \"output\": " + json_string(stats.output) + ",\n      \"error\": " +
               (stats.error.empty() ? std::string("null") : json_string(stats.error)) + ",\n" +
               entry_json(stats, "      ") + "\n    }";
  }
  files += "]";
  // One stream's own members serve as the totals and bring its codec, size and rate to the top
  // level. The "streams" list is written here too, so a reader can rely on it for any number of
  // streams.
  if (streams.size() == 1) {
    return "{\n" + entry_json(streams[0].stats, "  ") + ",\n  \"streams\": [\n" + entries +
           "\n  ]\n}\n";
  }
  // Codec, size and rate stay in the entries here, as they can differ between streams.
  g_autofree gchar *json = g_strdup_printf(
      "{\n  \"frames\": %" PRIu64 ",\n  \"key_frames\": %" PRIu64 ",\n  \"lost_frames\": %" PRIu64
      ",\n  \"restarts\": %" PRIu64 ",\n  \"bytes\": %" PRIu64
      ",\n  \"duration\": %.6f,\n  \"files\": %s,\n  \"streams\": [\n%s\n  ]\n}\n",
      total.frames, total.key_frames, total.lost_frames, total.restarts, total.bytes, duration,
      files.c_str(), entries.c_str());
  return json;
}

}  // namespace ryx_capture
