// checks.cpp: what the soak checks in every packet, gap report, end of stream, log line
// and new stream, against the fault injected last.
#include <glib-object.h>

#include <cstring>

#include "soak/soak.h"

namespace ryx_soak {

// Checks what the reader delivers against what the camera sent. Each packet's tag is compared with
// the packet before it, the camera's holes and the first packet made from the same clip unit; the
// packet is then held with its hash, to show whether its bytes change before release. A gap report
// waits for the next packet delivered and is judged one packet later. An injected fault leaves one
// expectation: warnings mark it, and a later packet, a restart message or the end of stream
// settles it. The last packet is remembered across streams, so order is checked over the whole
// run.
guint64 hash_bytes(const guint8 *data, size_t size) {
  guint64 h = 0x9e3779b97f4a7c15ull ^ size;
  size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    guint64 word;
    memcpy(&word, data + i, sizeof word);
    h = (h ^ word) * 0x100000001b3ull;
    h ^= h >> 29;
  }
  for (; i < size; i++) {
    h = (h ^ data[i]) * 0x100000001b3ull;
  }
  return h;
}

// The first three limits are compared with the duration entry and the last three with the bytes
// entry. The fourth number of each entry must be 0.
bool has_segment_limits(RyxMap *map, const guint32 limits[6]) {
  guint32 v[8] = {};
  return ryx_map_get_quad32u(map, "segment.duration", &v[0], &v[1], &v[2], &v[3]) &&
         ryx_map_get_quad32u(map, "segment.bytes", &v[4], &v[5], &v[6], &v[7]) &&
         v[0] == limits[0] && v[1] == limits[1] && v[2] == limits[2] && v[3] == 0 &&
         v[4] == limits[3] && v[5] == limits[4] && v[6] == limits[5] && v[7] == 0;
}

std::string describe(Expect kind) {
  switch (kind) {
    case Expect::kNone:
      return "none";
    case Expect::kCarryOn:
      return "carry on";
    case Expect::kRestart:
      return "restart";
    case Expect::kEnd:
      return "end of stream";
    case Expect::kFailedRestart:
      return "failed restart";
    case Expect::kHangUp:
      return "hang-up";
  }
  return "?";
}

// Owns the packet it is given; a null packet means end of stream. It returns TRUE even after a
// violation, so the run goes on and collects more.
gboolean Soak::on_packet(gpointer self, AVPacket *packet, gint32 stream_index) {
  auto *soak = static_cast<Soak *>(self);
  if (!soak->session_ || stream_index != soak->session_->stream_index) {
    soak->violation("on_packet with stream index " + std::to_string(stream_index) +
                    " outside its reader's life or for another index");
    // av_packet_free accepts a null packet, so a stray end of stream needs no case of its own.
    av_packet_free(&packet);
    return TRUE;
  }
  if (packet == nullptr) {
    soak->end_of_stream();
  } else {
    soak->packet(packet);
  }
  return TRUE;
}

gboolean Soak::on_frames_lost(gpointer self, guint32 lost, guint32 seq) {
  auto *soak = static_cast<Soak *>(self);
  soak->stats_.lost_reports++;
  soak->stats_.lost_frames += lost;
  // A packet must come between two reports, since check_packet takes the pending one. After a
  // violation the newer report replaces the older.
  if (soak->pending_report_) {
    soak->violation("two lost-frame reports in one dispatch (sequence " +
                    std::to_string(soak->pending_report_->seq) + ", then " + std::to_string(seq) +
                    ")");
  }
  soak->pending_report_ = Lost{lost, seq};
  return TRUE;
}

// Takes ownership: the packet is freed at once when it has no tag, otherwise queued until
// release_front frees it.
void Soak::packet(AVPacket *packet) {
  Session &s = *session_;
  frames_++;
  s.delivered++;
  last_progress_ = g_get_monotonic_time();
  FrameTag tag;
  if (!decode_tag(packet->pts, packet->pos, &tag)) {
    violation("a packet with pts " + std::to_string(packet->pts) + " and pos " +
              std::to_string(packet->pos) + " that no frame of the camera carried");
    av_packet_free(&packet);
    return;
  }
  const guint64 hash = packet->data ? hash_bytes(packet->data, packet->size) : 0;
  check_packet(packet, tag, hash);
  s.queue.push_back({packet, hash, tag.serial});
  // With a limit of 3, the fourth packet releases the oldest. A limit of 0 releases each packet as
  // soon as it is checked.
  while (s.queue.size() > s.queue_limit) {
    release_front();
  }
  // Sleeping here holds up delivery. When the slow spell ends, live is switched off, so the camera
  // goes back to waiting for room in the pool.
  if (s.slow_left > 0) {
    g_usleep(s.slow_us);
    if (--s.slow_left == 0) {
      rig_.live = false;
    }
  }
}

// The queue must not be empty. Hashing again shows whether the packet's memory was reused or
// overwritten while it was held.
void Soak::release_front() {
  Held held = session_->queue.front();
  session_->queue.pop_front();
  if (hash_bytes(held.packet->data, held.packet->size) != held.hash) {
    violation("the bytes of frame " + std::to_string(held.serial) +
              " changed while the framework held its packet");
  }
  av_packet_free(&held.packet);
}

// Compares the packet with last_, which still describes the previous packet until the final lines
// replace it. Most violations do not end the checks, so one packet can report several.
void Soak::check_packet(AVPacket *packet, const FrameTag &tag, guint64 hash) {
  Session &s = *session_;
  const Clip &clip = clips_[s.clip];
  const std::string name = "frame " + std::to_string(tag.serial) + " (stream " +
                           std::to_string(tag.gen) + ", sequence " + std::to_string(tag.seq) + ")";
  if (s.prebuffer && !s.started) {
    violation(name + " delivered before start of its pre-buffered stream");
  }
  // Serials count over the whole run, so this holds across a restart too. An equal serial means
  // delivered twice, a lower one out of order.
  if (tag.serial <= last_.serial) {
    violation(name + " delivered after frame " + std::to_string(last_.serial) +
              ": twice or out of order");
  }
  // camera_stopped clears camera_, so a packet that arrives between two streams is caught here as
  // well.
  if (camera_ == nullptr || tag.gen != camera_->gen()) {
    violation(name + " delivered while stream " +
              (camera_ ? std::to_string(camera_->gen()) : std::string("none")) +
              " runs: a packet of a stream already torn down");
  }
  if (packet->stream_index != s.stream_index || packet->buf == nullptr || packet->size <= 0 ||
      packet->dts != packet->pts) {
    violation(name + ": packet with stream index " + std::to_string(packet->stream_index) +
              ", size " + std::to_string(packet->size) + ", dts " + std::to_string(packet->dts) +
              (packet->buf ? "" : ", not reference-counted"));
  }
  // Timestamps only grow, so the next frame of the stream gives every packet a duration;
  // a packet without one was delivered before that frame came, or was never due.
  if (packet->duration <= 0) {
    violation(name + " delivered with duration " + std::to_string(packet->duration));
  }
  // The unit indexes seen_ below, so one outside the clip must go no further. Returning here also
  // leaves last_ and the pending report as they were.
  if (tag.unit >= clip.units.size()) {
    violation(name + ": unit " + std::to_string(tag.unit) + " is not in the clip");
    return;
  }
  // The same unit makes the same packet every time.
  Seen &seen = seen_[s.clip][tag.unit];
  const int key = packet->flags & AV_PKT_FLAG_KEY;
  // The first packet of a unit becomes the reference; later ones must match its size, hash and key
  // flag.
  if (!seen.seen) {
    seen = {true, packet->size, hash, key};
  } else if (seen.size != packet->size || seen.hash != hash || seen.flags != key) {
    violation(name + ": unit " + std::to_string(tag.unit) + " of " + clip.path + " made " +
              std::to_string(packet->size) + " bytes" + (key ? " (key)" : "") +
              " unlike its earlier packets (" + std::to_string(seen.size) + " bytes" +
              (seen.flags ? " (key)" : "") + ")");
  }
  const guint32 mark = s.reader->get_segment_start(packet);
  if (mark != segment_mark_of(tag.serial)) {
    violation(name + ": segment-start mark " + std::to_string(mark) + ", the frame had " +
              std::to_string(segment_mark_of(tag.serial)));
  }

  // A packet from the faulted stream settles the expectation once its serial reaches after_serial.
  // With after_serial 50, frame 49 changes nothing and frame 50 decides. Clearing the expectation
  // keeps later packets from counting the same fault again.
  if (expect_.kind != Expect::kNone && tag.gen == expect_.gen &&
      tag.serial >= expect_.after_serial) {
    if (expect_.kind == Expect::kCarryOn) {
      if (expect_.needs_warning && !expect_.warned) {
        violation("the " + expect_.what + " was carried on from without its warning");
      }
      stats_.carry_ons++;
      expect_ = {};
    } else {
      violation(name + " came after the " + expect_.what + " in its stream and was delivered" +
                ", but the stream should have seen " + describe(expect_.kind));
      expect_ = {};
    }
  }

  if (tag.gen == last_.gen) {
    // The duration must span lost frames too. When frame 7 is followed by frame 9, it has to be 2
    // * 40000 = 80000.
    if (last_.duration != packet->pts - last_.pts) {
      violation("frame " + std::to_string(last_.serial) + " was delivered with duration " +
                std::to_string(last_.duration) + ", the next frame came " +
                std::to_string(packet->pts - last_.pts) + " later");
    }
    guint64 missing = 0;
    if (camera_ && !camera_->take_holes_between(last_.serial, tag.serial, &missing)) {
      violation("frame " + std::to_string(missing) + " of stream " + std::to_string(tag.gen) +
                " was queued but never delivered, between frames " + std::to_string(last_.serial) +
                " and " + std::to_string(tag.serial));
    }
    // The dispatch's rule, in unsigned 32-bit arithmetic: a gap is reported when the
    // next expected number is below the new one.
    std::optional<Lost> want;
    // After 100, number 103 makes 101 < 103, so 2 lost at 103 is wanted. From 4294967294 to 1 the
    // expected number 4294967295 is not below 1, so no report is wanted, although two numbers were
    // skipped.
    if (static_cast<guint32>(last_.seq + 1) < tag.seq) {
      want = Lost{tag.seq - last_.seq - 1, tag.seq};
    }
    // A packet is delivered once the next frame has given it a duration, so the report of the gap
    // after it arrives just before the packet itself. For 100 then 103, the report comes first, is
    // stored with packet 100, and is compared when 103 arrives.
    if (want != last_.report_for_next) {
      auto text = [](const std::optional<Lost> &l) {
        return l ? std::to_string(l->lost) + " lost at " + std::to_string(l->seq)
                 : std::string("no report");
      };
      violation("sequence " + std::to_string(last_.seq) + " then " + std::to_string(tag.seq) +
                " in stream " + std::to_string(tag.gen) + ": " + text(last_.report_for_next) +
                ", expected " + text(want));
    }
  } else {
    // A new stream has no predecessor to compare durations or sequence numbers with, so its start
    // is checked instead: a key frame, and caps that name the clip's codec.
    if (!key) {
      violation(name + " begins its stream and is not a key frame");
    }
    const char *codec =
        static_cast<const char *>(g_hash_table_lookup(common_reader_get_caps(s.reader), "codec"));
    if (codec == nullptr || strcmp(codec, clip.caps_codec) != 0) {
      violation("stream " + std::to_string(tag.gen) + " of " + clip.videocodec +
                " has caps codec " + (codec ? codec : "(none)"));
    }
    if (camera_) {
      camera_->drop_holes_before(tag.serial);
    }
  }
  // Must come after the comparisons above. The pending report moves into last_ and is cleared, or
  // the next report would look like a second one in the same dispatch.
  last_ = {tag.gen, tag.serial, tag.seq, packet->pts, packet->duration, pending_report_};
  pending_report_.reset();
}

void Soak::end_of_stream() {
  Session &s = *session_;
  if (s.ended) {
    return;  // a hung-up stream reports it at every dispatch until stop
  }
  s.ended = true;
  last_progress_ = g_get_monotonic_time();
  // A requested stop may overtake a fault still in the queue, so the expectation is dropped
  // without being judged.
  if (s.stop_requested) {
    expect_ = {};
    return;
  }
  switch (expect_.kind) {
    case Expect::kEnd:
      stats_.error_ends++;
      break;
    case Expect::kHangUp:
      stats_.hang_ups++;
      break;
    case Expect::kFailedRestart:
      stats_.failed_restarts++;
      // A failed restart owes two warnings: the original error, then the failed setup. The second
      // is not asked for when the call that failed was ryx_stream_play.
      if (!expect_.warned) {
        violation("the " + expect_.what + " ended the stream without the warning \"" +
                  expect_.where + ": " + expect_.message + "\"");
      }
      if (expect_.failed_call != "ryx_stream_play" && !expect_.setup_warned) {
        violation("the " + expect_.what +
                  " ended the stream without the warning \"Failed new recording stream: " +
                  expect_.call_message + "\"");
      }
      break;
    // Both outcomes should have kept the stream running, so an end is wrong for either.
    case Expect::kRestart:
    case Expect::kCarryOn:
      violation("the " + expect_.what + " ended the stream; the classifier says " +
                describe(expect_.kind));
      break;
    case Expect::kNone:
      violation("end of stream without a fault that ends it");
      break;
  }
  expect_ = {};
}

GLogWriterOutput Soak::log_writer(GLogLevelFlags level, const GLogField *fields, gsize n,
                                  gpointer self) {
  std::string domain;
  std::string message;
  for (gsize i = 0; i < n; i++) {
    const char *value = static_cast<const char *>(fields[i].value);
    // A negative length marks a null-terminated string; otherwise the value has exactly that many
    // bytes and may lack a terminator. A message without a domain field leaves domain empty, which
    // log_line takes for the plug-in.
    const std::string text =
        fields[i].length < 0 ? std::string(value) : std::string(value, fields[i].length);
    if (strcmp(fields[i].key, "GLIB_DOMAIN") == 0) {
      domain = text;
    } else if (strcmp(fields[i].key, "MESSAGE") == 0) {
      message = text;
    }
  }
  static_cast<Soak *>(self)->log_line(level, domain, message);
  return G_LOG_WRITER_HANDLED;
}

void Soak::log_line(GLogLevelFlags level, const std::string &domain, const std::string &message) {
  // The plug-in logs in the default domain.
  const bool plugin = domain.empty();
  const std::string from = plugin ? "the plug-in" : domain;
  // The level is a bit mask that can carry extra flags, so it is tested by bits and not for
  // equality. Errors and criticals are violations from every domain, before any filtering.
  if (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) {
    violation("critical from " + from + ": " + message);
    return;
  }
  if (!(level & (G_LOG_LEVEL_WARNING | G_LOG_LEVEL_INFO))) {
    return;
  }
  if (!plugin) {
    if (level & G_LOG_LEVEL_WARNING) {
      violation("warning from " + from + ": " + message);
    }
    return;
  }
  // Only start logs on its caller's thread, and only when it cannot play.
  if (g_thread_self() != main_thread_) {
    violation("plug-in message on a thread other than the main context's: " + message);
    return;
  }
  // Searching backwards from position 0 can match only at the start, so this tests for the prefix.
  if (message.rfind(kPrefix, 0) != 0) {
    violation("plug-in message without the log prefix: " + message);
    return;
  }
  const std::string text = message.substr(strlen(kPrefix));
  if (level & G_LOG_LEVEL_WARNING) {
    plugin_warning(text);
  } else if (text == "ryx stream restarted") {
    // Only a restart that was expected and already warned about settles the expectation. The other
    // branches report a violation and leave it standing for whatever comes next.
    if (expect_.kind == Expect::kRestart && expect_.warned) {
      stats_.restarts++;
      expect_ = {};
    } else if (expect_.kind == Expect::kRestart) {
      violation("the " + expect_.what + " restarted the stream without its warning");
    } else if (expect_.kind == Expect::kFailedRestart) {
      violation("the " + expect_.what + " restarted the stream");
    } else {
      violation("a restart without a recoverable error (expected: " + describe(expect_.kind) + ")");
    }
  }
}

// Matches the whole text against what the expected fault should log. A failed restart must log its
// two warnings in order: the error sets warned, and only then is the setup text accepted.
// Repeating the error text falls through to the violation.
void Soak::plugin_warning(const std::string &text) {
  const std::string carry_on = expect_.where + " no buffer space: " + expect_.message;
  const std::string restart = expect_.where + ": " + expect_.message;
  const std::string setup = "Failed new recording stream: " + expect_.call_message;
  if (expect_.kind == Expect::kCarryOn && text == carry_on) {
    expect_.warned = true;
  } else if ((expect_.kind == Expect::kRestart || expect_.kind == Expect::kFailedRestart) &&
             text == restart && !expect_.warned) {
    expect_.warned = true;
  } else if (expect_.kind == Expect::kFailedRestart && text == setup && expect_.warned) {
    expect_.setup_warned = true;
  } else {
    violation("unexpected warning \"" + text + "\" (expected: " + describe(expect_.kind) +
              (expect_.what.empty() ? "" : " after the " + expect_.what) + ")");
  }
}

void Soak::camera_started(Camera *camera, RyxMap *settings) {
  last_progress_ = g_get_monotonic_time();
  Session &s = *session_;
  // Outside setup, a new stream is allowed only as the answer to a recoverable error. A failed
  // restart counts too, since it can create a stream before a later call such as ryx_stream_play
  // fails.
  if (!s.setting_up && expect_.kind != Expect::kRestart && expect_.kind != Expect::kFailedRestart) {
    violation("stream " + std::to_string(camera->gen()) + " created without a recoverable error" +
              " (expected: " + describe(expect_.kind) + ")");
  }
  camera_ = camera;
  // Limits set earlier must be carried into each new stream, including one made by a restart.
  if (s.segment_set && !has_segment_limits(settings, s.segment)) {
    violation("stream " + std::to_string(camera->gen()) +
              " was created without the segment limits set before");
  }
}

void Soak::camera_stopped(Camera *camera) {
  // camera_stop has joined the thread by now, so the drop count no longer changes.
  stats_.pool_drops += camera->frames_dropped();
  // Cleared only if this camera is still the current one, so a successor already registered stays.
  // The stopped camera is deleted right after this call, and check_packet must not reach it.
  if (camera_ == camera) {
    camera_ = nullptr;
  }
}

}  // namespace ryx_soak
