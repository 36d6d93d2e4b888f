// stream_facts.cpp: JPEG frame headers and the first frames of H.264/H.265 streams, read
// for what a verdict must say about them.
#include "stream_facts.h"

#include <cstdio>
#include <optional>

#include "bitstream/annexb.h"
#include "bitstream/bit_reader.h"
#include "bitstream/jpeg.h"
#include "bitstream/nal.h"

namespace ryx_capture {

namespace {

namespace h264 = bitstream::h264;
namespace h265 = bitstream::h265;

// ---- H.264 and H.265 access units ----------------------------------------------------

// slice_type of an H.264 slice header (7.3.3): 2 and 7 are I, 4 and 9 SI.
std::optional<guint32> h264_slice_type(std::span<const guint8> unit) {
  // The slice header starts after the one-byte NAL header. Emulation prevention bytes have to be
  // dropped while reading, or the Exp-Golomb codes behind them would be misread.
  bitstream::BitReader reader(unit.subspan(1),
                              bitstream::BitReader::Escaping::kEmulationPrevention);
  // The value is not needed, but its length varies, so it must be read to reach slice_type. A unit
  // that ends too early gives no type.
  if (!reader.ue()) {  // first_mb_in_slice
    return std::nullopt;
  }
  return reader.ue();
}

// For start_limit, which asks only about an H.265 key picture that is no IDR. The three BLA types
// have consecutive numbers from kBlaWLp on.
const char *h265_picture_name(guint8 type) {
  switch (type) {
    case h265::kCraNut:
      return "a CRA picture";
    case h265::kBlaWLp:
    case h265::kBlaWLp + 1:
    case h265::kBlaWLp + 2:
      return "a BLA picture";
    default:
      return "an IRAP picture that is no IDR";
  }
}

std::string unit_text(gsize index) {
  return "unit " + std::to_string(index);
}

}  // namespace

std::string jpeg_coding_ffmpeg_lacks(const std::string &path) {
  // A file that cannot be opened gives no reason here, and the caller's own attempt to open it
  // reports the error.
  FILE *file = fopen(path.c_str(), "rb");
  if (file == nullptr) {
    return "";
  }
  const bitstream::jpeg::SofCoding *coding = bitstream::jpeg::first_frame_header(file);
  fclose(file);
  if (coding == nullptr || coding->ffmpeg_decodes) {
    return "";
  }
  return std::string("a JPEG picture coded with ") + coding->process + " (SOF" +
         std::to_string(coding->n()) + "), which FFmpeg does not decode";
}

// Walks the NAL units once. in_header holds until the first picture slice, and parameter sets
// count only up to there. For H.264 all slices together decide whether the unit is a key frame;
// for H.265 the first base-layer slice decides alone.
UnitStart unit_start(bool is_h264, std::span<const guint8> access_unit) {
  UnitStart start;
  bitstream::AnnexbUnits units(access_unit);
  std::span<const guint8> unit;
  bool vps = false, sps = false, pps = false, in_header = true, intra = true, any_slice = false;
  while (units.next(&unit)) {
    if (is_h264) {
      const guint8 type = h264::nal_type(unit[0]);
      if (!h264::is_vcl(type)) {
        sps = sps || (in_header && type == h264::kSps);
        pps = pps || (in_header && type == h264::kPps);
        continue;
      }
      if (in_header) {
        start.first_vcl = type;
        in_header = false;
      }
      if (type == h264::kIdrSlice) {
        start.idr = true;
      } else if (type == h264::kSlice || type == h264::kPartitionA) {
        const std::optional<guint32> slice_type = h264_slice_type(unit);
        any_slice = true;
        // The modulo folds the two ranges of slice_type together: 2 and 7 give 2, while P (0, 5)
        // and SI (4, 9) do not. One slice of another type, or one whose type cannot be read, makes
        // the unit no key frame.
        intra = intra && slice_type && *slice_type % 5 == 2;
      }
      continue;
    }
    // The H.265 NAL header takes two bytes, and layer_id below reads the second.
    if (unit.size() < 2) {
      continue;
    }
    const guint8 type = h265::nal_type(unit[0]);
    if (!h265::is_vcl(type)) {
      vps = vps || (in_header && type == h265::kVps);
      sps = sps || (in_header && type == h265::kSps);
      pps = pps || (in_header && type == h265::kPps);
      continue;
    }
    // The base layer's first picture decides, as it does for the service's frame type.
    if (in_header && h265::layer_id(unit[0], unit[1]) == 0) {
      start.first_vcl = type;
      start.idr = h265::is_idr(type);
      // A CRA or BLA picture gets key without idr, the case that start_limit explains separately.
      start.key = h265::is_irap(type);
      in_header = false;
    }
  }
  if (is_h264) {
    // intra starts out true, so any_slice is needed to keep a unit without any slice from passing
    // as a key frame.
    start.key = start.idr || (any_slice && intra);
    start.sets = sps && pps;
  } else {
    start.sets = vps && sps && pps;
  }
  return start;
}

// The checks run from the broadest cause to the narrowest: no key frame at all, then a first key
// picture of the wrong kind, then one without parameter sets. Each later answer relies on the
// earlier ones having been ruled out.
std::string start_limit(bool is_h264, std::span<const UnitStart> starts) {
  // Where the plug-in can open the stream: H.265 needs an IDR there, H.264 any key frame.
  auto opens = [is_h264](const UnitStart &start) {
    return start.sets && (is_h264 ? start.key : start.idr);
  };
  // starts.size() stands for "none" in all three indexes.
  gsize first_key = starts.size();
  gsize first_open = starts.size();
  gsize first_sets = starts.size();
  // Going backwards leaves the lowest index in place: with key frames at 1 and 3, first_key
  // becomes 3 and then 1. The test before the decrement ends the loop at 0 without wrapping the
  // unsigned index.
  for (gsize i = starts.size(); i-- > 0;) {
    first_key = starts[i].key ? i : first_key;
    first_open = opens(starts[i]) ? i : first_open;
    first_sets = starts[i].sets ? i : first_sets;
  }
  if (first_open == 0 || starts.empty()) {
    return "";
  }
  if (first_key == starts.size()) {
    return "it has no key frame, so the plug-in delivers no packet";
  }
  // The ending that the next two answers share: where the stream does start, or that it never
  // does.
  const std::string then = first_open < starts.size()
                               ? "; it starts the stream at " + unit_text(first_open)
                               : "; no key frame with them follows, so it delivers no packet";
  if (!is_h264 && !starts[first_key].idr) {
    return "it starts at " + std::string(h265_picture_name(starts[first_key].first_vcl)) + " (" +
           unit_text(first_key) +
           "), and the plug-in starts a stream only at an IDR picture with its parameter sets "
           "in front" +
           then;
  }
  // Past this check the first key frame has its sets and, for H.265, is an IDR. first_open then
  // equals first_key and is a valid index.
  if (!starts[first_key].sets) {
    // With sets in front of a non-key picture in unit 0 and the first key frame in unit 3, the
    // message also names unit 0.
    const std::string sets = first_sets < starts.size() && !starts[first_sets].key
                                 ? " (they come with " + unit_text(first_sets) + ", no key frame)"
                                 : "";
    return "its first key frame (" + unit_text(first_key) + ") carries no parameter sets" + sets +
           ", and the plug-in takes its caps from those in front of a key frame's picture" + then;
  }
  // A key frame with its parameter sets, after frames that are not: the plug-in's own
  // start, as when it joins a stream in the middle.
  return "it does not start at a key frame with its parameter sets, and the plug-in drops the "
         "frames before " +
         unit_text(first_open);
}

}  // namespace ryx_capture
