// conformance_test.cpp: every real stream of the bitstreams folder, replayed through the
// plug-in as the device runs it, decodes to exactly the pictures of the original file.
//
// The folder is a setting (RYX_BITSTREAMS, or RYX_READER_BITSTREAMS at configure time):
// whatever streams it holds are checked the same way, with no code per stream. Besides,
// a few streams are cut here from the repository's own, the way a camera joined in the
// middle of a stream would deliver them, and some are joined or encoded here the way a
// camera whose codec configuration changes delivers them. A stream that cannot match for
// a reason the plug-in's behaviour makes deliberate is named in kDeliberate, and that
// behaviour (and what the verdict says of it) is checked instead; no stream is left out.
#include <glib/gstdio.h>
#include <gtest/gtest.h>

#include "bitstream/nal.h"
#include "common/av_format_owners.h"
#include "support/av1_forms.h"
#include "support/av_peers.h"
#include "support/bitstreams.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "verify.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

namespace {

using ryx_capture::Verdict;

// What a stream file is called, by extension; everything else in the folder must be a
// document (licence, notes), so that no stream goes unchecked for want of a known name.
const std::vector<std::string> kStreamExtensions = {
    ".264",   ".h264", ".jsv",  ".avc",  ".26l", ".jvt",  // H.264 Annex B
    ".265",   ".h265", ".hevc", ".bit",                   // H.265 Annex B
    ".ivf",   ".obu",  ".av1",                            // AV1
    ".mjpeg", ".mjpg", ".jpg",  ".jpeg",                  // JPEG
};

bool is_document(const std::filesystem::path &path) {
  const std::string name = path.filename().string();
  const std::string ext = path.extension().string();
  return name.starts_with("LICENSE") || name.starts_with("COPYING") || name.starts_with("README") ||
         ext == ".md" || ext == ".txt";
}

// ---- Streams cut from real ones ------------------------------------------------------

constexpr guint64 kNone = G_MAXUINT64;

// The source's units from `cut` on, with the parameter sets of its first unit put in front
// of unit `sets_before`, and then the whole of `then`: what a client that joins mid-stream
// receives from an encoder that repeats its parameter sets there, or the stream of an
// encoder whose parameter sets change.
struct Cut {
  const char *name;
  const char *source;  // below the repository's tests/bitstreams
  guint64 cut;
  guint64 sets_before;  // kNone: no parameter sets put in
  const char *then;     // nullptr: nothing appended
};
constexpr Cut kCuts[] = {
    {"cars_320x240_from_cra.h265", "h265/cars_320x240.h265", 17, 17, nullptr},  // 17: the CRA
    {"MPS_MW_A_from_p.264", "h264/MPS_MW_A.264", 29, 30, nullptr},  // 29: a P, 30: an IDR
    {"SVA_Base_B_then_BASQP1_Sony_C.264", "h264/SVA_Base_B.264", 0, kNone,
     "h264/BASQP1_Sony_C.jsv"},  // both 176x144 Baseline, different SPS and PPS
};

std::vector<std::vector<guint8>> read_units(const std::string &path) {
  std::vector<std::vector<guint8>> units;
  AVFormatContext *opened = nullptr;
  if (avformat_open_input(&opened, path.c_str(), nullptr, nullptr) < 0) {
    return units;
  }
  ryx_reader::AVFormatInputPtr format(opened);
  ryx_reader::AVPacketPtr packet(av_packet_alloc());
  while (packet != nullptr && av_read_frame(format.get(), packet.get()) >= 0) {
    units.emplace_back(packet->data, packet->data + packet->size);
    av_packet_unref(packet.get());
  }
  return units;
}

// The bytes of an Annex-B unit in front of its first slice: its parameter sets (and SEI).
std::span<const guint8> parameter_sets(const std::vector<guint8> &unit, bool h264) {
  for (gsize i = 0; i + 3 < unit.size(); i++) {
    if (unit[i] != 0 || unit[i + 1] != 0 || unit[i + 2] != 1) {
      continue;
    }
    const guint8 header = unit[i + 3];
    const bool slice = h264 ? (header & 0x1f) >= 1 && (header & 0x1f) <= 5 : (header >> 1) < 32;
    if (slice) {
      return std::span(unit).first(i > 0 && unit[i - 1] == 0 ? i - 1 : i);
    }
  }
  return {};
}

std::string make_cut(const Cut &cut, const std::string &dir) {
  const std::string repo = RYX_REPO_BITSTREAMS;
  const std::vector<std::vector<guint8>> units = read_units(repo + "/" + cut.source);
  const std::string path = dir + "/" + cut.name;
  if (units.size() <= cut.cut || (cut.sets_before != kNone && units.size() <= cut.sets_before)) {
    return path + " (cannot be cut from " + cut.source + ")";  // fails as a missing file
  }
  const bool h264 = !g_str_has_suffix(cut.source, ".h265");
  const std::span<const guint8> sets = parameter_sets(units[0], h264);
  std::ofstream out(path, std::ios::binary);
  auto write = [&out](std::span<const guint8> bytes) {
    out.write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
  };
  for (gsize i = cut.cut; i < units.size(); i++) {
    if (i == cut.sets_before) {
      write(sets);
    }
    write(units[i]);
  }
  if (cut.then != nullptr) {
    for (const std::vector<guint8> &unit : read_units(repo + "/" + cut.then)) {
      write(unit);
    }
  }
  return path;
}

// ---- Streams whose codec configuration changes --------------------------------------

// Streams of the repository back to back, as one camera delivers them when its encoder
// starts again with other parameter sets or another sequence header: a new size, a new
// profile, other ids. Annex-B files are joined as they are; IVF files frame by frame
// into one IVF file that keeps the first one's header.
struct Join {
  const char *name;
  const char *parts[4];  // below the repository's tests/bitstreams; nullptr ends the list
};
constexpr Join kJoins[] = {
    {"full_qcif_10f_then_10bit.265",  // 176x144 both, Main then Main 10
     {"h265/full_qcif_10f.265", "h265/full_qcif_10f_10bit.265"}},
    {"cars_320x240_then_wpp_ctu16.h265",  // 320x240, then 384x216
     {"h265/cars_320x240.h265", "h265/wpp_ctu16.h265"}},
    {"rgb_then_itut_t35_then_rgb.ivf",  // 240x100 4:4:4 High, 1920x1080 Main, and back
     {"av1/rgb.ivf", "av1/itut_t35.ivf", "av1/rgb.ivf"}},
};

// A camera that switches resolution: each part encoded here, with the parameter set ids
// given (x264's sps-id, which its PPS shares) or the encoder's own. A part may begin at
// one of its later key frames, as a camera whose encoder goes on in an open GOP delivers
// it: at x265's CRA pictures, which carry the parameter sets in front as every x265 key
// frame does, or at that picture given another NAL unit type.
struct EncodedPart {
  int width;
  int height;
  const char *params;  // nullptr: the encoder's defaults
  int from_key = 0;    // the part begins at its key frame of this number (0: its first)
  int retype = -1;     // the H.265 NAL unit type given to that key frame's slices; -1: none
};
struct Encoded {
  const char *name;
  const char *encoder;
  EncodedPart parts[3];
};
// x265 with an open GOP and no B-frames: every key frame after the first is a CRA picture
// without leading pictures, so that the part can begin there and still decode whole.
constexpr const char *kOpenGop = "open-gop=1:bframes=0:keyint=5:min-keyint=5";
constexpr Encoded kEncoded[] = {
    {"x264_320x240_640x480_320x240_ids_0_1_0.264",
     "libx264",
     {{320, 240, "sps-id=0"}, {640, 480, "sps-id=1"}, {320, 240, "sps-id=0"}}},
    {"x264_320x240_640x480_320x240_same_ids.264",
     "libx264",
     {{320, 240, nullptr}, {640, 480, nullptr}, {320, 240, nullptr}}},
    // x265 has no choice of ids: every part's VPS, SPS and PPS are id 0.
    {"x265_320x240_640x480_320x240.265",
     "libx265",
     {{320, 240, nullptr}, {640, 480, nullptr}, {320, 240, nullptr}}},
    // The change comes with a picture that does not end the header as an IDR or TRAIL_R
    // slice does: a CRA, and a BLA (BLA_N_LP, as a CRA without leading pictures becomes
    // when a stream is spliced there).
    {"x265_320x240_then_416x240_at_cra.265",
     "libx265",
     {{320, 240, kOpenGop}, {416, 240, kOpenGop, 1}}},
    {"x265_320x240_then_416x240_at_bla.265",
     "libx265",
     {{320, 240, kOpenGop}, {416, 240, kOpenGop, 1, bitstream::h265::kBlaNLp}}},
};

std::vector<guint8> read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<guint8>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::string &path, std::span<const guint8> bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
}

// IVF: a 32-byte file header (its frame count at byte 24), then per frame a 4-byte size
// and an 8-byte time stamp, little-endian, before the frame's bytes.
constexpr gsize kIvfHeaderSize = 32;
constexpr gsize kIvfFrameHeaderSize = 12;

guint32 read_le32(const guint8 *at) {
  return guint32(at[0]) | guint32(at[1]) << 8 | guint32(at[2]) << 16 | guint32(at[3]) << 24;
}

void put_le(std::vector<guint8> &out, guint64 value, int bytes) {
  for (int i = 0; i < bytes; i++) {
    out.push_back(guint8(value >> (8 * i)));
  }
}

// The frames of every part, stamped 0, 1, 2, ... in the first part's time base; empty when
// a part is no whole IVF file.
std::vector<guint8> join_ivf(const std::vector<std::vector<guint8>> &parts) {
  std::vector<guint8> out;
  guint32 frames = 0;
  for (const std::vector<guint8> &part : parts) {
    if (part.size() < kIvfHeaderSize || memcmp(part.data(), "DKIF", 4) != 0) {
      return {};
    }
    if (out.empty()) {
      out.assign(part.begin(), part.begin() + kIvfHeaderSize);
    }
    for (gsize at = kIvfHeaderSize; at < part.size();) {
      if (part.size() - at < kIvfFrameHeaderSize ||
          part.size() - at - kIvfFrameHeaderSize < read_le32(&part[at])) {
        return {};
      }
      const guint32 size = read_le32(&part[at]);
      put_le(out, size, 4);
      put_le(out, frames++, 8);
      const auto frame = part.begin() + gssize(at + kIvfFrameHeaderSize);
      out.insert(out.end(), frame, frame + size);
      at += kIvfFrameHeaderSize + size;
    }
  }
  for (int i = 0; i < 4; i++) {
    out[24 + i] = guint8(frames >> (8 * i));
  }
  return out;
}

// ---- Streams rewritten from real ones ------------------------------------------------

// A repository stream written in another form that the standards allow and encoders
// write: the file source must hand out what the service hands out whatever the file's
// form, and the client take the same pictures from it.
struct Rewrite {
  const char *name;
  const char *source;  // below the repository's tests/bitstreams
  std::vector<guint8> (*rewrite)(const std::string &path);
  // Whether the rewritten file decodes to the source's pictures; a rewrite that changes
  // them says how instead.
  const char *changes;
};

template <ryx_test::Av1Form form>
std::vector<guint8> av1_form(const std::string &path) {
  return ryx_test::rewrite_ivf(ryx_test::read_file(path), form);
}

// An end of sequence in front of the CRA of cars_320x240.h265: the CRA starts a new coded
// video sequence, and its RASL pictures, which refer to pictures before it, are not output.
std::vector<guint8> end_of_sequence_before_cra(const std::string &path) {
  std::vector<guint8> out;
  const std::vector<std::vector<guint8>> units = read_units(path);
  for (gsize i = 0; i < units.size(); i++) {
    if (i == 17) {
      out.insert(out.end(), {0, 0, 0, 1, 0x48, 0x01});  // EOS_NUT
    }
    out.insert(out.end(), units[i].begin(), units[i].end());
  }
  return units.size() > 17 ? out : std::vector<guint8>();
}

// An access unit delimiter (primary_pic_type 7: any slice type) in front of every unit.
std::vector<guint8> delimited_h264(const std::string &path) {
  std::vector<guint8> out;
  for (const std::vector<guint8> &unit : read_units(path)) {
    out.insert(out.end(), {0, 0, 0, 1, 0x09, 0xF0});
    out.insert(out.end(), unit.begin(), unit.end());
  }
  return out;
}

std::string make_join(const Join &join, const std::string &dir) {
  const std::string path = dir + "/" + join.name;
  std::vector<std::vector<guint8>> parts;
  for (const char *part : join.parts) {
    if (part != nullptr) {
      parts.push_back(read_file(std::string(RYX_REPO_BITSTREAMS) + "/" + part));
    }
  }
  std::vector<guint8> joined;
  if (g_str_has_suffix(join.name, ".ivf")) {
    joined = join_ivf(parts);
  } else {
    for (const std::vector<guint8> &part : parts) {
      joined.insert(joined.end(), part.begin(), part.end());
    }
  }
  if (joined.empty()) {
    return path + " (cannot be joined)";  // fails as a missing file
  }
  write_file(path, joined);
  return path;
}

// The part's access units from its key frame `from_key` on, that key frame's slices given
// the NAL unit type `retype` (when not -1); empty when the part has no such key frame.
std::vector<guint8> from_key_frame(const std::vector<guint8> &part, const EncodedPart &setup,
                                   const std::string &scratch) {
  write_file(scratch, part);
  std::vector<guint8> out;
  int keys = -1;
  for (std::vector<guint8> unit : read_units(scratch)) {
    bool key = false;
    for (gsize i = 0; i + 3 < unit.size(); i++) {
      if (unit[i] == 0 && unit[i + 1] == 0 && unit[i + 2] == 1) {
        const guint8 type = bitstream::h265::nal_type(unit[i + 3]);
        if (bitstream::h265::is_irap(type)) {
          key = true;
          if (keys + 1 == setup.from_key && setup.retype >= 0) {
            unit[i + 3] = guint8((unit[i + 3] & 0x81) | (setup.retype << 1));
          }
        }
      }
    }
    keys += key;
    if (keys >= setup.from_key) {
      out.insert(out.end(), unit.begin(), unit.end());
    }
  }
  return out;
}

std::string make_encoded(const Encoded &encoded, const std::string &dir) {
  const std::string path = dir + "/" + encoded.name;
  std::vector<guint8> joined;
  for (const EncodedPart &part : encoded.parts) {
    if (part.width == 0) {
      break;
    }
    std::string error;
    ryx_test::Bytes bytes = ryx_test::encode_annexb({.encoder = encoded.encoder,
                                                     .width = part.width,
                                                     .height = part.height,
                                                     .params = part.params},
                                                    &error);
    if (part.from_key > 0 && !bytes.empty()) {
      bytes = from_key_frame(bytes, part, path + ".part");
      error = "no key frame " + std::to_string(part.from_key);
    }
    if (bytes.empty()) {
      return path + " (not encoded: " + error + ")";  // fails as a missing file
    }
    joined.insert(joined.end(), bytes.begin(), bytes.end());
  }
  g_remove((path + ".part").c_str());
  write_file(path, joined);
  return path;
}

using ryx_test::Av1Form;
constexpr const char *kSamePictures = nullptr;
const Rewrite kRewrites[] = {
    {"rgb_padded_delimiter.ivf", "av1/rgb.ivf", av1_form<Av1Form::kPaddedDelimiter>, kSamePictures},
    {"svc_padded_delimiter.ivf", "av1/av1-1-b8-22-svc-L1T2.ivf",
     av1_form<Av1Form::kPaddedDelimiter>, kSamePictures},
    {"rgb_padded_sizes.ivf", "av1/rgb.ivf", av1_form<Av1Form::kPaddedSizes>, kSamePictures},
    {"film_grain_last_unsized.ivf", "av1/av1-1-b10-23-film_grain-50.ivf",
     av1_form<Av1Form::kLastUnsized>, kSamePictures},
    {"itut_t35_no_delimiter.ivf", "av1/itut_t35.ivf", av1_form<Av1Form::kNoDelimiter>,
     kSamePictures},
    {"rgb_padding_first.ivf", "av1/rgb.ivf", av1_form<Av1Form::kPaddingFirst>, kSamePictures},
    {"cars_320x240_eos_before_cra.h265", "h265/cars_320x240.h265", end_of_sequence_before_cra,
     "the RASL pictures after the CRA are not output"},
    {"cars_320x240_delimited.h264", "h264/cars_320x240.h264", delimited_h264, kSamePictures},
};

std::string make_rewrite(const Rewrite &rewrite, const std::string &dir) {
  const std::vector<guint8> bytes =
      rewrite.rewrite(std::string(RYX_REPO_BITSTREAMS) + "/" + rewrite.source);
  const std::string path = dir + "/" + rewrite.name;
  if (bytes.empty()) {
    return path + " (cannot be rewritten from " + rewrite.source + ")";  // a missing file
  }
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
  return path;
}

// The streams made here live in a folder of their own for the run of the test binary.
class CutStreams {
 public:
  CutStreams() {
    for (const Cut &cut : kCuts) {
      paths_.push_back(make_cut(cut, dir_.dir()));
    }
    for (const Join &join : kJoins) {
      paths_.push_back(make_join(join, dir_.dir()));
    }
    for (const Encoded &encoded : kEncoded) {
      paths_.push_back(make_encoded(encoded, dir_.dir()));
    }
    for (const Rewrite &rewrite : kRewrites) {
      paths_.push_back(make_rewrite(rewrite, dir_.dir()));
    }
  }
  const std::vector<std::string> &paths() const { return paths_; }
  const std::string &dir() const { return dir_.dir(); }

 private:
  ryx_test::TempDir dir_;
  std::vector<std::string> paths_;
};

const CutStreams &cut_streams() {
  static const CutStreams streams;
  return streams;
}

// "h264/cars_320x240.h264" for a stream of the folder, "cut/<name>" for a cut one.
std::string stream_name(const std::string &path) {
  if (path.starts_with(cut_streams().dir() + "/")) {
    return "cut/" + path.substr(cut_streams().dir().size() + 1);
  }
  return std::filesystem::relative(path, ryx_test::bitstreams_dir()).generic_string();
}

// ---- Streams that cannot match, and why ----------------------------------------------

constexpr guint64 kNoPacket = G_MAXUINT64;

struct Deliberate {
  const char *stream;  // stream_name()
  const char *reason;
  // The unit whose frame becomes the first packet (kNoPacket: none ever does); the replay
  // is compared with the original decoded from that unit on (with none, the whole file).
  guint64 first_packet_unit;
  gint64 differs_at;    // the first picture that must differ; -1 for none
  const char *warning;  // what the plug-in logs for the first frame it drops; nullptr: none
  // Part of what the verdict line says of the stream's start; nullptr for a stream that
  // passes from first_packet_unit on.
  const char *limit = nullptr;
};
constexpr Deliberate kDeliberate[] = {
    {"cut/cars_320x240_from_cra.h265",
     "the first picture is a CRA: type 12 counts as intra for the caps, but the hvcC record "
     "is closed only by an IDR or TRAIL slice, so the first frame fails and every later one, "
     "not intra, fails the caps too; the stream yields no packet",
     kNoPacket, 0, "Failed buffer: missing separator sequence in header",
     "it starts at a CRA picture (unit 0), and the plug-in starts a stream only at an IDR "
     "picture with its parameter sets in front; no key frame with them follows"},
    {"cut/MPS_MW_A_from_p.264",
     "the first picture is a P picture: its caps fail and are retried on the next frame, the "
     "IDR, from which on every frame is delivered",
     1, -1, "Failed buffer: first frame is not I-frame, (type: 1)"},
};

const Deliberate *deliberate_for(const std::string &name) {
  for (const Deliberate &entry : kDeliberate) {
    if (name == entry.stream) {
      return &entry;
    }
  }
  return nullptr;
}

std::string describe(const Verdict &verdict) {
  return "codec \"" + verdict.codec + "\", " + std::to_string(verdict.replayed_packets) +
         " packets of " + std::to_string(verdict.original_units) + " units, " +
         std::to_string(verdict.replayed_frames) + " pictures decoded from the packets, " +
         std::to_string(verdict.original_frames) + " from the file, first difference at " +
         std::to_string(verdict.first_difference) +
         (verdict.error.empty() ? "" : ", error: " + verdict.error) +
         (verdict.limit.empty() ? "" : ", limit: " + verdict.limit);
}

std::vector<std::string> all_streams() {
  std::vector<std::string> streams = ryx_test::bitstream_files("", kStreamExtensions);
  const std::vector<std::string> &cut = cut_streams().paths();
  streams.insert(streams.end(), cut.begin(), cut.end());
  return streams;
}

// ---- Tests ---------------------------------------------------------------------------

TEST(Conformance, FolderHoldsStreamsAndOnlyDocumentsBesides) {
  const std::vector<std::string> streams = ryx_test::bitstream_files("", kStreamExtensions);
  EXPECT_FALSE(streams.empty()) << "no streams in " << ryx_test::bitstreams_dir();
  std::error_code ec;
  for (const auto &entry :
       std::filesystem::recursive_directory_iterator(ryx_test::bitstreams_dir(), ec)) {
    if (!entry.is_regular_file() || is_document(entry.path())) {
      continue;
    }
    EXPECT_NE(std::find(streams.begin(), streams.end(), entry.path().string()), streams.end())
        << entry.path() << " is neither a stream of a known extension nor a document";
  }
  EXPECT_FALSE(ec) << ec.message();
}

// An entry for a cut stream that was not made would check nothing.
TEST(Conformance, EveryCutStreamIsMade) {
  for (const std::string &path : cut_streams().paths()) {
    EXPECT_TRUE(std::filesystem::is_regular_file(path)) << path;
  }
}

// A rewrite checks the replay against the source's pictures only when the rewritten file
// shows them; one that changes them must really change them, or it tests nothing.
TEST(Conformance, RewrittenStreamsShowTheirSourcesPictures) {
  for (const Rewrite &rewrite : kRewrites) {
    SCOPED_TRACE(rewrite.name);
    ryx_capture::Pictures source, rewritten;
    GError *error = nullptr;
    ASSERT_TRUE(ryx_capture::decode_file(std::string(RYX_REPO_BITSTREAMS) + "/" + rewrite.source, 0,
                                         source, &error))
        << error->message;
    ASSERT_TRUE(
        ryx_capture::decode_file(cut_streams().dir() + "/" + rewrite.name, 0, rewritten, &error))
        << error->message;
    EXPECT_EQ(rewritten.decode_errors, 0u) << rewritten.first_decode_error;
    if (rewrite.changes == kSamePictures) {
      EXPECT_FALSE(source.sums.empty());
      EXPECT_EQ(rewritten.sums, source.sums);
    } else {
      EXPECT_NE(rewritten.sums, source.sums) << rewrite.changes;
    }
  }
}

class ConformanceStream : public testing::TestWithParam<std::string> {};

TEST_P(ConformanceStream, DecodesToTheOriginalPictures) {
  const std::string &path = GetParam();
  const Deliberate *deliberate = deliberate_for(stream_name(path));
  ryx_test::LogCapture log;
  const guint64 first_unit = deliberate == nullptr || deliberate->first_packet_unit == kNoPacket
                                 ? 0
                                 : deliberate->first_packet_unit;
  const Verdict verdict = ryx_capture::verify_file(RYX_READER_LIBRARY, path, "", first_unit);
  SCOPED_TRACE(stream_name(path) + ": " + describe(verdict));
  ASSERT_EQ(verdict.cannot_check, "") << "FFmpeg must decode every stream checked here";
  ASSERT_EQ(verdict.error, "");
  EXPECT_EQ(verdict.lost_frames, 0u) << "a fast replay must not lose frames";
  EXPECT_EQ(verdict.original_decode_errors, 0u) << verdict.decode_error;
  if (deliberate == nullptr) {
    EXPECT_EQ(verdict.replayed_packets, verdict.original_units);
    EXPECT_EQ(verdict.outcome(), ryx_capture::Outcome::kPass);
    EXPECT_EQ(verdict.replayed_decode_errors, 0u) << verdict.decode_error;
    EXPECT_EQ(verdict.replayed_frames, verdict.original_frames);
    EXPECT_EQ(verdict.first_difference, -1);
    EXPECT_TRUE(log.at(G_LOG_LEVEL_WARNING).empty()) << log.at(G_LOG_LEVEL_WARNING).front();
  } else {
    SCOPED_TRACE(deliberate->reason);
    const guint64 packets = deliberate->first_packet_unit == kNoPacket
                                ? 0
                                : verdict.original_units - deliberate->first_packet_unit;
    EXPECT_EQ(verdict.replayed_packets, packets);
    EXPECT_EQ(verdict.first_difference, deliberate->differs_at);
    EXPECT_FALSE(verdict.replayed_packets == verdict.original_units && verdict.first_difference < 0)
        << "the stream matches now; take it out of kDeliberate";
    if (deliberate->warning != nullptr) {
      EXPECT_TRUE(log.contains(G_LOG_LEVEL_WARNING, deliberate->warning));
    }
    // The verdict says what keeps the stream from passing, or passes it from where the
    // plug-in starts.
    if (deliberate->limit != nullptr) {
      EXPECT_EQ(verdict.outcome(), ryx_capture::Outcome::kFail);
      EXPECT_NE(verdict.limit.find(deliberate->limit), std::string::npos) << verdict.limit;
    } else {
      EXPECT_EQ(verdict.outcome(), ryx_capture::Outcome::kPass);
    }
    if (deliberate->first_packet_unit == kNoPacket) {
      EXPECT_EQ(verdict.codec, "") << "the caps were never completed";
      return;
    }
    if (deliberate->differs_at < 0) {
      EXPECT_EQ(verdict.replayed_frames, verdict.original_frames);
    }
  }
  EXPECT_GT(verdict.original_frames, 0u);
  // The caps promise the size of the pictures that come out.
  const std::string size =
      " " + std::to_string(verdict.caps_width) + "x" + std::to_string(verdict.caps_height) + " ";
  EXPECT_NE(verdict.first_picture.find(size), std::string::npos)
      << "caps size" << size << "but the first picture is " << verdict.first_picture;
}

std::string test_name(const testing::TestParamInfo<std::string> &info) {
  std::string name = stream_name(info.param);
  std::replace_if(
      name.begin(), name.end(), [](char c) { return !g_ascii_isalnum(c); }, '_');
  return name;
}

INSTANTIATE_TEST_SUITE_P(Streams, ConformanceStream, testing::ValuesIn(all_streams()), test_name);

}  // namespace
