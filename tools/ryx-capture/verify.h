// verify.h: checks that the plug-in turns a real stream into packets that decode to the
// very pictures of the original file.
//
// A file is replayed by the stand-in service's file source through the plug-in, loaded by
// path through the framework host as the device loads it. The packets are decoded with the
// caps' codec and extradata, the file itself is decoded straight from its demuxer, and the
// two are compared picture by picture (an MD5 of each picture's planes, and when it is
// shown, as FFmpeg's framemd5 does, by the pictures module). `ryx-capture --verify` and
// the conformance test share this code.
#ifndef RYX_CAPTURE_VERIFY_H
#define RYX_CAPTURE_VERIFY_H

#include <glib.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "common/deleters.h"

extern "C" {
#include <libavutil/rational.h>
}

namespace ryx_capture {

// The pictures of a decoded stream in output order: pixel format, size and an MD5 of the
// visible samples of every plane, one text per picture.
struct Pictures {
  std::vector<std::string> sums;
  guint64 units = 0;  // access units (packets) that went into the decoder
  // Pictures a decoder must hold back for display order, as FFmpeg's probe of the file
  // finds it (0 without B-frames).
  int reorder_depth = 0;
  guint64 decode_errors = 0;       // units the decoder rejected or failed on
  std::string first_decode_error;  // what it said about the first
  // When each picture is shown, in microseconds from the first one: as FFmpeg's framemd5
  // gives it, from the container's timestamps, or for a raw stream (which has none) the
  // picture's place in output order at the frame rate. Empty until times() was called.
  std::vector<gint64> times_us;
  // Whether those are the pictures' times. A raw stream whose decoder shows fewer
  // pictures than it has units (leading pictures it cannot decode) leaves gaps that
  // output order does not tell: then only the order and whole frames between pictures
  // are known, of one frame_us each.
  bool times_exact = true;
  gint64 frame_us = 0;
  // What the times come from: each picture's pts, and for a container the time base and
  // its first packet's pts.
  std::vector<gint64> pts;
  bool timed = false;
  AVRational time_base = {1, 1000000};
  gint64 first_packet_pts = 0;
};

// Fills pictures.times_us; a raw stream's pictures at frame_rate (the replay's).
void times(Pictures &pictures, AVRational frame_rate);

// What the plug-in made of a replayed file.
struct Replay {
  std::vector<ryx_reader::AVPacketPtr> packets;
  std::string codec;              // caps "codec"
  std::string mimetype;           // caps "mimetype"
  std::vector<guint8> extradata;  // caps "extradata", "extradatasize" bytes
  guint32 width = 0;              // caps "width", "height"
  guint32 height = 0;
  AVRational frame_rate = {0, 1};  // caps "frameratenum", "framerateden"
  guint32 lost_frames = 0;         // reported through on_frames_lost
  bool ended = false;              // the plug-in reported end of stream by itself
};

// The access units of the file, as the file source splits it.
bool count_units(const std::string &path, guint64 &units, GError **error);

// Decodes the file straight from its demuxer, from access unit first_unit on (0 for the
// whole file); the units before it are counted but not decoded.
bool decode_file(const std::string &path, guint64 first_unit, Pictures &pictures, GError **error);

// Replays the file, `units` access units long, through the plug-in at plugin_path with the
// options string, until the plug-in ends the stream. The replay goes on one frame into a
// second pass, because the plug-in holds every packet back until the next frame arrives:
// the packets are then those of the whole file. Runs the default main context; configures
// the stand-in service (its previous configuration is reset).
bool replay_file(const std::string &plugin_path, const std::string &path,
                 const std::string &options, guint64 units, Replay &replay, GError **error);

// Decodes the replayed packets with the decoder of the caps' codec and their extradata.
// The decoder is told the reorder depth of the original: the caps carry none, and an H.264
// decoder that learns it only from the pictures drops those that arrive out of order, as
// it would when decoding the file without its probe.
bool decode_replay(const Replay &replay, int reorder_depth, Pictures &pictures, GError **error);

// What a check of one file comes to, and --verify's exit status for it.
enum class Outcome {
  kPass = 0,         // pictures were compared, at least one on each side, and all are equal
  kFail = 1,         // the plug-in's pictures differ from the file's, or the replay failed
  kCannotCheck = 3,  // FFmpeg cannot open or decode the file here: nothing to compare with
};

// The word of the verdict line: "PASS", "FAIL", "CANNOT CHECK".
const char *outcome_name(Outcome outcome);

// The exit status for several files: a difference outweighs a file that cannot be
// checked, which outweighs a pass.
Outcome worst(Outcome a, Outcome b);

// The outcome of one file.
struct Verdict {
  guint64 original_frames = 0;
  guint64 replayed_frames = 0;
  guint64 original_units = 0;
  guint64 replayed_packets = 0;
  gint64 first_difference = -1;  // index of the first picture that differs, -1 for none
  // Index of the first picture shown at another time than in FFmpeg's decode of the file
  // (-1 for none), and the two times, in microseconds from the first picture.
  gint64 first_mistimed = -1;
  gint64 mistimed_us = 0;
  gint64 file_time_us = 0;
  std::string codec;       // caps "codec"
  guint32 caps_width = 0;  // caps "width", "height"
  guint32 caps_height = 0;
  std::string first_picture;  // the file's first decoded picture ("yuv420p 176x144 <md5>")
  guint32 lost_frames = 0;    // frames the plug-in reported lost
  guint64 original_decode_errors = 0;
  guint64 replayed_decode_errors = 0;
  std::string decode_error;  // the first, of the packets or else of the file
  std::string error;         // set when the replay or the decode of its packets failed
  // Why the file cannot be checked here (FFmpeg cannot open it, or decodes no picture of
  // it); the replay is then not run.
  std::string cannot_check;
  // Why the plug-in cannot deliver the stream whole, when its start says so (see
  // start_limit); found only for a stream that fails.
  std::string limit;

  // Pictures were compared, at least one, and every one is equal.
  bool equal() const {
    return error.empty() && cannot_check.empty() && original_frames > 0 && first_difference < 0 &&
           first_mistimed < 0 && original_frames == replayed_frames &&
           replayed_decode_errors <= original_decode_errors;
  }
  Outcome outcome() const {
    return !cannot_check.empty() ? Outcome::kCannotCheck
           : equal()             ? Outcome::kPass
                                 : Outcome::kFail;
  }
};

// Index of the first differing picture of two decodes; a shorter list differs at its end.
gint64 first_difference(const Pictures &original, const Pictures &replayed);
// Index of the first picture, of those both decodes have, whose time from the first one
// differs by more than a microsecond (the rounding of a rate such as 30000/1001), or,
// where the original's times are not exact, that does not come a whole number of frames
// after the picture before; -1 for none. Both must have their times.
gint64 first_mistimed(const Pictures &original, const Pictures &replayed);

// Why the plug-in cannot deliver an H.264 or H.265 file from its first unit on (see
// start_limit); empty for other codecs, a file FFmpeg cannot read, or when the start is
// not the reason.
std::string start_limit_of_file(const std::string &path);

// The whole check of one file: decode, replay, decode, compare. With first_unit > 0 the
// replay is compared with the file decoded from that unit on: for a stream whose first
// frames the plug-in drops by design (before its first intra frame with parameter sets).
Verdict verify_file(const std::string &plugin_path, const std::string &path,
                    const std::string &options, guint64 first_unit = 0);

// The file's verdict: "PASS path: codec, N frames equal", "FAIL path: ..." or
// "CANNOT CHECK path: why", with "note path: ..." lines before a FAIL that say more.
void print_verdict(FILE *out, const std::string &path, const Verdict &verdict);

// --verify: one verdict per file on out; the worst outcome's exit status (0, 1 or 3).
// checked, if set, runs after each file's check and before its verdict is printed.
int verify_files(const std::string &plugin_path, const std::vector<std::string> &paths,
                 const std::string &options, FILE *out,
                 const std::function<void(const Verdict &verdict)> &checked = {});

}  // namespace ryx_capture

#endif  // RYX_CAPTURE_VERIFY_H
