// stream_facts.h: what a verdict says about a stream that cannot be checked here or cannot
// work through the plug-in: the coding of a JPEG picture that FFmpeg does not decode, and
// the start of an H.264/H.265 stream that the plug-in cannot open a stream at.
//
// The facts are read from the file's own bytes, so that the verdict names the cause
// rather than its symptom (no picture size, no caps, no packet).
#ifndef RYX_CAPTURE_STREAM_FACTS_H
#define RYX_CAPTURE_STREAM_FACTS_H

#include <glib.h>

#include <span>
#include <string>

namespace ryx_capture {

// For a file that holds a JPEG picture whose frame header (its first SOFn marker, ITU-T
// T.81 Table B.1) names a coding process that FFmpeg's decoder lacks (the differential
// and the arithmetic ones): "a JPEG picture coded with extended sequential DCT, arithmetic
// coding (SOF9), which FFmpeg does not decode". Empty for every other file.
std::string jpeg_coding_ffmpeg_lacks(const std::string &path);

// What the start of a stream depends on in one H.264 or H.265 access unit.
struct UnitStart {
  bool key = false;      // a picture a decoder can start at (H.265: any IRAP picture)
  bool idr = false;      // an IDR picture
  bool sets = false;     // every parameter set the codec record needs, before the picture
  guint8 first_vcl = 0;  // the NAL type of its first coded unit (of the base layer)
};

// One Annex-B access unit, as the file source replays it.
UnitStart unit_start(bool is_h264, std::span<const guint8> access_unit);

// Why the plug-in cannot start the stream at its first access unit, as one clause: it
// needs the parameter sets in front of a key frame's picture (H.264: an IDR or I picture;
// H.265: an IDR picture, since its codec record is closed only by an IDR or TRAIL slice),
// and delivers nothing before. Empty when the first unit is such a frame, or there is
// none: the start is then no reason for a difference.
std::string start_limit(bool is_h264, std::span<const UnitStart> starts);

}  // namespace ryx_capture

#endif  // RYX_CAPTURE_STREAM_FACTS_H
