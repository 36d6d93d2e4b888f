// verify.cpp: replays a file through the plug-in and compares the decoded pictures with
// those of the file itself.
#include "verify.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <common-reader.h>
#include <ryx-sim.h>

#include <map>
#include <mutex>
#include <span>

#include "bitstream/jpeg.h"
#include "common/av_format_owners.h"
#include "common/av_helpers.h"
#include "pictures/pictures.h"
#include "stream_facts.h"

#include "common/codecs.h"
#include "source_codecs.h"

namespace ryx_capture {

namespace {

using ryx_reader::av_error_text;
using ryx_reader::AVPacketPtr;

// How long one replay may take before it counts as stuck.
constexpr gint64 kReplayTimeoutUs = gint64{120} * G_USEC_PER_SEC;

// GLib keeps the pointer instead of copying the text, so it has to be a string that lives as long
// as the process, as a literal does.
GQuark verify_error_quark() {
  return g_quark_from_static_string("ryx-capture-verify");
}

// An unknown name gives AV_CODEC_ID_NONE, which decode_replay turns into an error that quotes the
// name.
AVCodecID codec_id_of_caps(const std::string &codec) {
  const ryx_reader::codecs::Codec *row = ryx_reader::codecs::codec_named(codec);
  return row != nullptr ? row->id : AV_CODEC_ID_NONE;
}

// Counts every error but keeps the text of the first alone, since later ones often follow from it.
// The number in the text is pictures.units before decode_packet raises it, so it counts from 0: a
// failure on the very first packet reads "unit 0", and one while draining 30 units reads "unit
// 30".
void note_decode_error(Pictures &pictures, const char *what, int code) {
  if (pictures.decode_errors++ == 0) {
    g_autofree gchar *text = g_strdup_printf("%s %" G_GUINT64_FORMAT ": %s", what, pictures.units,
                                             av_error_text(code).c_str());
    pictures.first_decode_error = text;
  }
}

// Feeds one packet (NULL to drain) and collects what comes out. A packet the decoder
// rejects yields no picture, which the comparison shows; decoding goes on.
void decode_packet(ryx_pictures::Decoder &decoder, const AVPacket *packet, Pictures &pictures) {
  // AVERROR_EOF only says that the decoder has been drained already, so it is not noted as an
  // error.
  int ret = decoder.send(packet);
  if (ret < 0 && ret != AVERROR_EOF) {
    note_decode_error(pictures, "the decoder refused unit", ret);
  }
  ret = decoder.receive();
  // Pictures are taken over even when receive() failed, as those that came out before the failure
  // still count. sums and pts grow together, so one index names the same picture in both, which
  // times() and first_difference() rely on.
  for (const ryx_pictures::Picture &picture : decoder.pictures) {
    pictures.sums.push_back(picture.text());
    pictures.pts.push_back(picture.pts);
  }
  decoder.pictures.clear();
  if (ret < 0) {
    note_decode_error(pictures, "decoding failed at unit", ret);
  }
  // Raised last, so that both errors above name the unit at hand. Draining feeds no unit and
  // leaves the count alone.
  if (packet != nullptr) {
    pictures.units++;
  }
}

bool opened(const ryx_pictures::Decoder &decoder, GError **error) {
  if (!decoder.ok()) {
    g_set_error(error, verify_error_quark(), 0, "%s", decoder.error().c_str());
    return false;
  }
  return true;
}

// What the callbacks of one replay share through user_data. It lives on the stack of replay_file,
// so the reader and the timeout source that point to it must both be gone before that function
// returns.
struct ReplayRun {
  Replay *replay;
  bool timed_out = false;
};

gboolean collect_packet(gpointer user_data, AVPacket *packet, gint32 /*stream_index*/) {
  auto *run = static_cast<ReplayRun *>(user_data);
  // A null packet is the end of the stream and ends the wait in replay_file. Any other packet
  // becomes owned by the list, which frees it with the Replay.
  if (packet == nullptr) {
    run->replay->ended = true;
  } else {
    run->replay->packets.emplace_back(packet);
  }
  return TRUE;
}

gboolean count_lost(gpointer user_data, guint32 lost, guint32 /*sequence*/) {
  static_cast<ReplayRun *>(user_data)->replay->lost_frames += lost;
  return TRUE;
}

gboolean replay_timeout(gpointer user_data) {
  static_cast<ReplayRun *>(user_data)->timed_out = true;
  // This destroys the source, which is why replay_file removes the timeout itself only when it has
  // not fired.
  return G_SOURCE_REMOVE;
}

// A plug-in is loaded once and stays, as on the device: the packets' memory goes back
// through its code, and the libraries it brings register GTypes, which cannot be undone.
CommonReaderPlugin *load_plugin(const std::string &path, GError **error) {
  static std::mutex lock;
  static auto *loaded = new std::map<std::string, CommonReaderPlugin *>;
  std::lock_guard guard(lock);
  // The reference points into the map, so the assignment below stores the plug-in for later calls.
  // A path seen for the first time starts as null, and one whose opening gave null stays so, and
  // is tried again at the next call.
  CommonReaderPlugin *&plugin = (*loaded)[path];
  if (plugin == nullptr) {
    plugin = common_reader_plugin_open(path.c_str(), error);
  }
  return plugin;
}

const gchar *caps_text(GHashTable *caps, const gchar *key) {
  return caps != nullptr ? static_cast<const gchar *>(g_hash_table_lookup(caps, key)) : nullptr;
}

using FormatPtr = ryx_reader::AVFormatInputPtr;

// The file's demuxer and its video stream, chosen as the file source chooses them; with
// why set to what FFmpeg said when there is none.
FormatPtr open_file(const std::string &path, int &index, std::string &why) {
  // By content: the probe takes a .jpg for an image2 pattern.
  const AVInputFormat *forced = nullptr;
  // A file that cannot be opened here is no error yet: forced stays null, and avformat_open_input
  // below reports the reason. Only the bytes really read are tested, so a file shorter than the
  // magic is handled too.
  if (FILE *file = fopen(path.c_str(), "rb")) {
    guint8 magic[bitstream::jpeg::kMagicSize] = {0};
    const size_t got = fread(magic, 1, sizeof(magic), file);
    if (bitstream::jpeg::is_jpeg(std::span<const guint8>(magic, got))) {
      forced = av_find_input_format("mjpeg");
    }
    fclose(file);
  }
  AVFormatContext *raw = nullptr;
  // On failure FFmpeg frees the context and nulls raw, so ownership passes to FormatPtr only after
  // success.
  int ret = avformat_open_input(&raw, path.c_str(), forced, nullptr);
  if (ret < 0) {
    why = "FFmpeg cannot open it: " + av_error_text(ret);
    return nullptr;
  }
  FormatPtr format(raw);
  // Two calls share one message. If the first fails, ret is negative and index is not yet set; if
  // it succeeds, a negative index is itself the error code. The message picks between them by the
  // sign of ret.
  if ((ret = avformat_find_stream_info(format.get(), nullptr)) < 0 ||
      (index = av_find_best_stream(format.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0)) < 0) {
    why = "FFmpeg finds no video stream in it: " + av_error_text(ret < 0 ? ret : index);
    return nullptr;
  }
  return format;
}

// Whether the demuxer is a raw stream's of the file source's table, whose packets come without
// presentation times, as the file source tells them.
bool raw_demuxer(const char *name) {
  return ryx_sim::is_source_demuxer(name);
}

void set_file_error(GError **error, const std::string &path, const std::string &why) {
  g_set_error(error, verify_error_quark(), 0, "%s: %s", path.c_str(), why.c_str());
}

// decode_file, with why set to a reason that does not repeat the path.
bool decode_original(const std::string &path, guint64 first_unit, Pictures &pictures,
                     std::string &why) {
  int index = -1;
  FormatPtr format = open_file(path, index, why);
  if (format == nullptr) {
    return false;
  }
  int ret;
  const AVCodecParameters *parameters = format->streams[index]->codecpar;
  ryx_pictures::Decoder decoder({.parameters = parameters});
  // verify_file passes this on to decode_replay, whose decoder is opened from a codec id and
  // extradata rather than from the demuxer's parameters.
  pictures.reorder_depth = parameters->video_delay;
  pictures.timed = !raw_demuxer(format->iformat->name);
  pictures.time_base = format->streams[index]->time_base;
  bool first_packet = true;
  AVPacketPtr packet(av_packet_alloc());
  if (!decoder.ok()) {
    why = "FFmpeg cannot decode it: " + decoder.error();
    return false;
  }
  if (packet == nullptr) {
    why = "out of memory";
    return false;
  }
  guint64 unit = 0;
  while ((ret = av_read_frame(format.get(), packet.get())) >= 0) {
    // Packets of other streams and empty ones are no units. count_units and start_limit_of_file
    // use the same test, so that unit numbers mean the same in all three.
    if (packet->stream_index == index && packet->size > 0) {
      if (first_packet) {
        // As the file source has it: a container whose packets come without presentation
        // times (AVI) is timed as a raw stream.
        first_packet = false;
        pictures.timed = pictures.timed && packet->pts != AV_NOPTS_VALUE;
        // The origin that times() subtracts. When the time is missing, timed has just become
        // false, and the 0 goes unused.
        pictures.first_packet_pts = packet->pts != AV_NOPTS_VALUE ? packet->pts : 0;
      }
      // Skipped units are still counted, so that numbers in errors stay positions in the file.
      // With first_unit 3, units 0 to 2 are only counted, and an error in the first one decoded
      // reads "unit 3".
      if (unit++ < first_unit) {
        pictures.units++;
      } else {
        decode_packet(decoder, packet.get(), pictures);
      }
    }
    av_packet_unref(packet.get());
  }
  // av_read_frame ends a complete file with AVERROR_EOF; any other code means that the file broke
  // off, and the pictures decoded so far are not to be compared.
  if (ret != AVERROR_EOF) {
    why = "FFmpeg cannot read it after " + std::to_string(unit) + " units: " + av_error_text(ret);
    return false;
  }
  // Pictures held back for display order come out only now; without draining, the last ones would
  // be missing from the sums.
  decode_packet(decoder, nullptr, pictures);
  return true;
}

}  // namespace

// Demuxes the file once more and judges each unit with unit_start, without decoding. Every failure
// gives an empty text instead of an error: the answer only explains a verdict that is already
// reached. A read error ends the loop as the end of the file does, and the units read until then
// are judged.
std::string start_limit_of_file(const std::string &path) {
  int index = -1;
  std::string why;
  FormatPtr format = open_file(path, index, why);
  if (format == nullptr) {
    return "";
  }
  const AVCodecID codec = format->streams[index]->codecpar->codec_id;
  if (codec != AV_CODEC_ID_H264 && codec != AV_CODEC_ID_HEVC) {
    return "";
  }
  AVPacketPtr packet(av_packet_alloc());
  std::vector<UnitStart> starts;
  while (packet != nullptr && av_read_frame(format.get(), packet.get()) >= 0) {
    if (packet->stream_index == index && packet->size > 0) {
      starts.push_back(unit_start(codec == AV_CODEC_ID_H264,
                                  std::span<const guint8>(packet->data, packet->size)));
    }
    av_packet_unref(packet.get());
  }
  return start_limit(codec == AV_CODEC_ID_H264, starts);
}

namespace {

// What --verify says of a file that it cannot check: the coding FFmpeg lacks, when it can
// be named from the file's bytes, or else FFmpeg's own reason.
std::string cannot_check_reason(const std::string &path, const std::string &why) {
  const std::string jpeg = jpeg_coding_ffmpeg_lacks(path);
  return !jpeg.empty() ? jpeg : why;
}

}  // namespace

// Counts by demuxing alone. units keeps its old value when the file cannot be opened; after a read
// error it holds the units read until then, and the result is false.
bool count_units(const std::string &path, guint64 &units, GError **error) {
  int index = -1;
  std::string why;
  FormatPtr format = open_file(path, index, why);
  AVPacketPtr packet(av_packet_alloc());
  if (format == nullptr) {
    set_file_error(error, path, why);
    return false;
  }
  if (packet == nullptr) {
    g_set_error(error, verify_error_quark(), 0, "out of memory");
    return false;
  }
  units = 0;
  int ret;
  while ((ret = av_read_frame(format.get(), packet.get())) >= 0) {
    // The condition adds 1 for a unit of the chosen stream and 0 for anything else.
    units += packet->stream_index == index && packet->size > 0;
    av_packet_unref(packet.get());
  }
  if (ret != AVERROR_EOF) {
    set_file_error(error, path, "FFmpeg cannot read it: " + av_error_text(ret));
    return false;
  }
  return true;
}

bool decode_file(const std::string &path, guint64 first_unit, Pictures &pictures, GError **error) {
  std::string why;
  if (!decode_original(path, first_unit, pictures, why)) {
    set_file_error(error, path, why);
    return false;
  }
  return true;
}

// Sets the simulated service to the file, runs a reader on the default main context until the null
// packet or the timeout, then copies the caps into replay. config and run are locals that others
// point to, so the way out matters: the timeout source goes first, then the reader, then the
// service's source. If setup fails, the wait is skipped but the reader is still freed and the
// source cleared.
bool replay_file(const std::string &plugin_path, const std::string &path,
                 const std::string &options, guint64 units, Replay &replay, GError **error) {
  CommonReaderPlugin *plugin = load_plugin(plugin_path, error);
  if (plugin == nullptr) {
    return false;
  }
  ryx_sim_reset();
  // Fast, and looping for one frame more than the file has: the plug-in holds each packet
  // back until the next frame comes, so the first frame of the second pass pushes out the
  // last one of the file, and is itself held back when the stream ends.
  RyxSimFileConfig config = {};
  config.path = path.c_str();
  config.loop = TRUE;
  config.fast = TRUE;
  config.max_frames = units + 1;
  ryx_sim_set_source(ryx_sim_file_source(), &config);

  ReplayRun run{&replay};
  CommonReaderConfig reader_config = {};
  reader_config.on_packet = collect_packet;
  reader_config.on_frames_lost = count_lost;
  reader_config.user_data = &run;
  reader_config.log_prefix = "verify: ";
  CommonParameters *reader = common_reader_create(plugin, &reader_config);
  bool ok = common_reader_setup(reader, options.c_str(), error);
  if (ok) {
    // GLib counts in milliseconds: 120,000,000 us become 120,000 ms.
    const guint timeout = g_timeout_add_full(G_PRIORITY_DEFAULT, kReplayTimeoutUs / 1000,
                                             replay_timeout, &run, nullptr);
    while (!replay.ended && !run.timed_out) {
      // Blocks until a source is ready. The timeout is such a source, so the loop ends even when
      // the replay falls silent.
      g_main_context_iteration(nullptr, TRUE);
    }
    if (!run.timed_out) {
      g_source_remove(timeout);
    }
    // The lookups below give borrowed pointers, so everything kept is copied into replay before
    // the reader is freed. This happens after a timeout as well, so that the verdict can still
    // name the codec and the size.
    GHashTable *caps = common_reader_get_caps(reader);
    const gchar *codec = caps_text(caps, "codec");
    const gchar *mimetype = caps_text(caps, "mimetype");
    const gchar *size = caps_text(caps, "extradatasize");
    const gchar *width = caps_text(caps, "width");
    const gchar *height = caps_text(caps, "height");
    const auto *extradata = static_cast<const guint8 *>(
        caps != nullptr ? g_hash_table_lookup(caps, "extradata") : nullptr);
    replay.codec = codec != nullptr ? codec : "";
    replay.mimetype = mimetype != nullptr ? mimetype : "";
    replay.width = width != nullptr ? guint32(g_ascii_strtoull(width, nullptr, 10)) : 0;
    replay.height = height != nullptr ? guint32(g_ascii_strtoull(height, nullptr, 10)) : 0;
    const gchar *rate_num = caps_text(caps, "frameratenum");
    const gchar *rate_den = caps_text(caps, "framerateden");
    const gint64 num = rate_num != nullptr ? g_ascii_strtoll(rate_num, nullptr, 10) : 0;
    const gint64 den = rate_den != nullptr ? g_ascii_strtoll(rate_den, nullptr, 10) : 0;
    // AVRational holds two ints, so a larger value would be cut off by the casts. A rate that is
    // missing, zero or out of range leaves frame_rate as it was.
    if (num > 0 && den > 0 && num <= G_MAXINT && den <= G_MAXINT) {
      replay.frame_rate = AVRational{int(num), int(den)};
    }
    const gint64 extradata_size = size != nullptr ? g_ascii_strtoll(size, nullptr, 10) : 0;
    // A missing or unreadable size parses as 0 and leaves the extradata empty, since a pointer
    // without a length cannot be copied.
    if (extradata != nullptr && extradata_size > 0) {
      replay.extradata.assign(extradata, extradata + extradata_size);
    }
    if (run.timed_out) {
      g_set_error(error, verify_error_quark(), 0,
                  "%s: replay stuck after %zu packets of %" G_GUINT64_FORMAT " units", path.c_str(),
                  replay.packets.size(), units);
      ok = false;
    }
  }
  // Freeing tears the stream down; a packet still held back by the plug-in goes with it.
  common_reader_free(reader);
  // Only after the reader is gone: until here the stream may still read config, which ends with
  // this function.
  ryx_sim_set_source(nullptr, nullptr);
  return ok;
}

bool decode_replay(const Replay &replay, int reorder_depth, Pictures &pictures, GError **error) {
  // No packet, no caps: nothing to decode, which the comparison reports.
  if (replay.packets.empty()) {
    return true;
  }
  const AVCodecID id = codec_id_of_caps(replay.codec);
  if (id == AV_CODEC_ID_NONE) {
    g_set_error(error, verify_error_quark(), 0, "caps name no known codec (\"%s\")",
                replay.codec.c_str());
    return false;
  }
  // The depth is that of the file's own stream, so the packets are decoded with the same
  // reordering as the original.
  ryx_pictures::Decoder decoder(
      {.codec = id, .extradata = replay.extradata, .reorder_depth = reorder_depth});
  if (!opened(decoder, error)) {
    return false;
  }
  for (const AVPacketPtr &packet : replay.packets) {
    decode_packet(decoder, packet.get(), pictures);
  }
  // The packets' decoder is drained like the file's; otherwise the two picture counts would differ
  // at the end.
  decode_packet(decoder, nullptr, pictures);
  return true;
}

// Gives the index of the first unequal picture, or -1 when all are equal. When one list is merely
// longer, the answer is the length of the shorter: 10 pictures against 9 equal ones give 9, the
// first index without a partner.
gint64 first_difference(const Pictures &original, const Pictures &replayed) {
  const gsize common = MIN(original.sums.size(), replayed.sums.size());
  for (gsize i = 0; i < common; i++) {
    if (original.sums[i] != replayed.sums[i]) {
      return gint64(i);
    }
  }
  return original.sums.size() == replayed.sums.size() ? -1 : gint64(common);
}

// Fills times_us with one time for each picture, relative to the first. Timed pictures use their
// own pts; others get their index times the frame duration, or 0 when no rate is known. Expects
// sums, pts and units to be complete, and may be called again, as it clears times_us first.
void times(Pictures &pictures, AVRational frame_rate) {
  constexpr AVRational kMicroseconds = {1, 1000000};
  pictures.times_us.clear();
  // The length of one frame, rounded to whole microseconds: 40000 at 25/1, 33367 at 30000/1001. 0
  // stands for an unknown rate.
  pictures.frame_us = frame_rate.num > 0 && frame_rate.den > 0
                          ? av_rescale_q(1, av_inv_q(frame_rate), kMicroseconds)
                          : 0;
  // Times made from the index hold only if no unit went without a picture. With 10 units and 9
  // pictures, picture 4 may belong to unit 4 or 5, so first_mistimed then checks the spacing
  // instead.
  pictures.times_exact = pictures.timed || pictures.sums.size() >= pictures.units;
  for (size_t i = 0; i < pictures.pts.size(); i++) {
    gint64 time = 0;
    if (pictures.timed) {
      // A picture without a time cannot match one that has it.
      time = pictures.pts[i] == AV_NOPTS_VALUE
                 ? G_MININT64
                 : av_rescale_q(pictures.pts[i] - pictures.first_packet_pts, pictures.time_base,
                                kMicroseconds);
    } else if (frame_rate.num > 0 && frame_rate.den > 0) {
      // Scaled from the index rather than summed from frame_us, so that rounding does not pile up:
      // at 30000/1001, picture 3 is at 100100 us, while three times 33367 would give 100101.
      time = av_rescale_q(gint64(i), av_inv_q(frame_rate), kMicroseconds);
    }
    pictures.times_us.push_back(time);
  }
  // If the first picture has no time there is no origin, and the times stay unshifted. G_MININT64
  // marks a missing time and must pass through unchanged, as subtracting from it could overflow.
  if (!pictures.times_us.empty() && pictures.times_us.front() != G_MININT64) {
    const gint64 first = pictures.times_us.front();
    for (gint64 &time : pictures.times_us) {
      time = time == G_MININT64 ? time : time - first;
    }
  }
}

// Gives the index of the first picture shown at the wrong time, or -1. Needs times() to have run
// on both sides. Only the pictures that both have are looked at; a difference in their number is
// for first_difference to find.
gint64 first_mistimed(const Pictures &original, const Pictures &replayed) {
  const gsize common = MIN(original.times_us.size(), replayed.times_us.size());
  const gint64 frame = original.frame_us;
  for (gsize i = 0; i < common; i++) {
    const gint64 a = original.times_us[i], b = replayed.times_us[i];
    if (a == G_MININT64 || b == G_MININT64) {
      // A time missing on both sides agrees; missing on one side only, it is a difference.
      if (a != b) {
        return gint64(i);
      }
      continue;
    }
    if (original.times_exact) {
      // Each side was rounded to microseconds on its own, so a difference of 1 is no error.
      if ((a > b ? a - b : b - a) > 1) {
        return gint64(i);
      }
      continue;
    }
    // Whole frames after the picture before, within a microsecond for each frame's
    // rounding.
    const gint64 step = i == 0 ? 0 : b - replayed.times_us[i - 1];
    // The nearest whole number of frames in the step. With a frame of 33367, a step of 66733 gives
    // 2 frames, is 1 us off 66734 and passes, as up to 2 us are allowed. A step of 50000 gives 1
    // frame, is 16633 us off and is reported. An unknown rate gives 0 frames, which fails from the
    // second picture on.
    const gint64 frames = frame > 0 ? (step + frame / 2) / frame : 0;
    if (i > 0 && (frames < 1 || (step > frames * frame ? step - frames * frame
                                                       : frames * frame - step) > frames)) {
      return gint64(i);
    }
  }
  return -1;
}

const char *outcome_name(Outcome outcome) {
  switch (outcome) {
    case Outcome::kPass:
      return "PASS";
    case Outcome::kFail:
      return "FAIL";
    case Outcome::kCannotCheck:
      return "CANNOT CHECK";
  }
  return "FAIL";
}

// Ranks a failure above a file that cannot be checked, and that above a pass, whatever numbers the
// enumerators have.
Outcome worst(Outcome a, Outcome b) {
  auto rank = [](Outcome outcome) {
    return outcome == Outcome::kFail ? 2 : outcome == Outcome::kCannotCheck ? 1 : 0;
  };
  return rank(a) >= rank(b) ? a : b;
}

// Decodes the file, replays it, decodes the packets, then compares pictures and times. Each step
// runs only if the one before succeeded, but the verdict's counts and caps are filled in either
// way, so that a failure can still be described with what was reached.
Verdict verify_file(const std::string &plugin_path, const std::string &path,
                    const std::string &options, guint64 first_unit) {
  Verdict verdict;
  g_autoptr(GError) error = nullptr;
  Pictures original;
  Replay replay;
  Pictures replayed;
  std::string why;
  if (!decode_original(path, first_unit, original, why)) {
    verdict.cannot_check = cannot_check_reason(path, why);
  } else if (original.sums.empty()) {
    // Nothing to compare the plug-in's pictures with, whatever they are.
    verdict.cannot_check = cannot_check_reason(
        path, original.units == 0 ? std::string("FFmpeg finds no picture in it")
                                  : "FFmpeg decodes none of its " + std::to_string(original.units) +
                                        " units to a picture" +
                                        (original.first_decode_error.empty()
                                             ? ""
                                             : " (" + original.first_decode_error + ")"));
  }
  const char *step = "replaying it through the plug-in";
  // original.units includes the units skipped by first_unit, so the replay is sized for the whole
  // file.
  bool ok = verdict.cannot_check.empty() &&
            replay_file(plugin_path, path, options, original.units, replay, &error);
  if (ok) {
    step = "decoding the packets";
    ok = decode_replay(replay, original.reorder_depth, replayed, &error);
  }
  // A file that cannot be checked leaves error null, so it is described by cannot_check alone.
  if (!ok && error != nullptr) {
    verdict.error = std::string(step) + ": " + error->message;
  }
  verdict.codec = replay.codec;
  verdict.caps_width = replay.width;
  verdict.caps_height = replay.height;
  verdict.lost_frames = replay.lost_frames;
  if (!original.sums.empty()) {
    verdict.first_picture = original.sums.front();
  }
  verdict.original_units = original.units;
  verdict.replayed_packets = replay.packets.size();
  verdict.original_frames = original.sums.size();
  verdict.replayed_frames = replayed.sums.size();
  verdict.original_decode_errors = original.decode_errors;
  verdict.replayed_decode_errors = replayed.decode_errors;
  verdict.decode_error =
      !replayed.first_decode_error.empty()   ? "packets: " + replayed.first_decode_error
      : !original.first_decode_error.empty() ? "file: " + original.first_decode_error
                                             : "";
  if (ok) {
    verdict.first_difference = first_difference(original, replayed);
    // The replay's packets carry the service's microseconds.
    replayed.timed = true;
    // Both sides use the rate from the replay's caps, so that a difference comes from the
    // pictures' times and not from two readings of the rate.
    times(original, replay.frame_rate);
    times(replayed, replay.frame_rate);
    verdict.first_mistimed = first_mistimed(original, replayed);
    if (verdict.first_mistimed >= 0) {
      // The index is below both lengths, since first_mistimed looks only at pictures that both
      // sides have.
      verdict.mistimed_us = replayed.times_us[verdict.first_mistimed];
      verdict.file_time_us = original.times_us[verdict.first_mistimed];
    }
    // This reads the whole file again, so it is done only when something differs and packets are
    // missing that the stream's start could explain.
    if (!verdict.equal() && verdict.replayed_packets < verdict.original_units) {
      verdict.limit = start_limit_of_file(path);
    }
  }
  return verdict;
}

// Prints one result line; a failure that got as far as the comparison may have note lines before
// it. A pass or an uncheckable file returns from inside the switch, so everything after it deals
// with failures.
void print_verdict(FILE *out, const std::string &path, const Verdict &verdict) {
  const char *name = outcome_name(verdict.outcome());
  switch (verdict.outcome()) {
    case Outcome::kCannotCheck:
      fprintf(out, "%s %s: %s\n", name, path.c_str(), verdict.cannot_check.c_str());
      return;
    case Outcome::kPass:
      fprintf(out, "%s %s: %s, %" G_GUINT64_FORMAT " frames equal\n", name, path.c_str(),
              verdict.codec.c_str(), verdict.original_frames);
      return;
    case Outcome::kFail:
      break;
  }
  // The run broke off, so the comparison fields were never filled and are not printed.
  if (!verdict.error.empty()) {
    fprintf(out, "%s %s: %s\n", name, path.c_str(), verdict.error.c_str());
    return;
  }
  // Left out when limit is set, as the result line then gives the cause of the missing packets
  // itself.
  if (verdict.replayed_packets < verdict.original_units && verdict.limit.empty()) {
    fprintf(out,
            "note %s: the plug-in delivered %" G_GUINT64_FORMAT " packets for %" G_GUINT64_FORMAT
            " units (frames before the first intra frame with its parameter sets are "
            "dropped, and a broken file ends the replay)\n",
            path.c_str(), verdict.replayed_packets, verdict.original_units);
  }
  if (!verdict.decode_error.empty()) {
    fprintf(out,
            "note %s: %" G_GUINT64_FORMAT " decoding errors in the packets, %" G_GUINT64_FORMAT
            " in the file; first in the %s\n",
            path.c_str(), verdict.replayed_decode_errors, verdict.original_decode_errors,
            verdict.decode_error.c_str());
  }
  g_autofree gchar *counts = g_strdup_printf(
      "%s, %" G_GUINT64_FORMAT " frames decoded from the packets, %" G_GUINT64_FORMAT
      " from the file (%" G_GUINT64_FORMAT " packets of %" G_GUINT64_FORMAT " units)",
      verdict.codec.empty() ? "no codec in the caps" : verdict.codec.c_str(),
      verdict.replayed_frames, verdict.original_frames, verdict.replayed_packets,
      verdict.original_units);
  if (!verdict.limit.empty()) {
    // What the stream's start keeps the plug-in from delivering says more than where the
    // pictures part.
    fprintf(out, "%s %s: %s: %s\n", name, path.c_str(), counts, verdict.limit.c_str());
  } else if (verdict.first_difference < 0 && verdict.first_mistimed >= 0) {
    fprintf(out,
            "%s %s: %s; the pictures are equal, but picture %" G_GINT64_FORMAT
            " is shown at %" G_GINT64_FORMAT
            " us, where FFmpeg's decode of the file shows it at "
            "%" G_GINT64_FORMAT " us\n",
            name, path.c_str(), counts, verdict.first_mistimed, verdict.mistimed_us,
            verdict.file_time_us);
  } else {
    // The number counts from 0. When only the counts differ, it is the length of the shorter side,
    // as first_difference gives it.
    fprintf(out, "%s %s: %s; first differing frame %" G_GINT64_FORMAT "\n", name, path.c_str(),
            counts, verdict.first_difference);
  }
}

// Checks every file, even after a failure, and returns the number of the worst outcome; an empty
// list counts as a pass.
int verify_files(const std::string &plugin_path, const std::vector<std::string> &paths,
                 const std::string &options, FILE *out,
                 const std::function<void(const Verdict &verdict)> &checked) {
  Outcome overall = Outcome::kPass;
  for (const std::string &path : paths) {
    const Verdict verdict = verify_file(plugin_path, path, options);
    // The callback is optional, and calling an empty std::function would throw.
    if (checked) {
      checked(verdict);
    }
    print_verdict(out, path, verdict);
    // Replays can take long, so each result is pushed out as soon as its file is done.
    fflush(out);
    overall = worst(overall, verdict.outcome());
  }
  return static_cast<int>(overall);
}

}  // namespace ryx_capture
