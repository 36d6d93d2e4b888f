// Codec configuration records of real streams, judged by FFmpeg: its bitstream filters
// must read the parameter sets back out of our avcC/hvcC, its decoders must give the same
// pictures with our record as extradata as from the original Annex-B stream, and the AV1
// record must be the sequence header that FFmpeg itself finds.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "ryx-reader.h"
#include "support/av_peers.h"
#include "support/bitstreams.h"
#include "util_ryx2av/records.h"

extern "C" {
#include <libavutil/pixdesc.h>
}

namespace {

using ryx_test::Bytes;
using ryx_test::hex;
using ryx_test::NalUnit;

struct Codec {
  const char *name;
  bool is_h264;
  AVCodecID id;
  const char *filter;
  std::vector<std::string> extensions;
};

const Codec kH264 = {"h264", true, AV_CODEC_ID_H264, "h264_mp4toannexb", {".264", ".h264", ".jsv"}};
const Codec kH265 = {"h265", false, AV_CODEC_ID_HEVC, "hevc_mp4toannexb", {".265", ".h265"}};

bool is_first_coded(const Codec &codec, int type) {
  return codec.is_h264 ? (type == 1 || type == 5) : (type == 1 || type == 19 || type == 20);
}

// The parameter sets of a header by kind (VPS, SPS, PPS), in their order.
struct ParameterSets {
  std::vector<Bytes> vps, sps, pps;
  bool operator==(const ParameterSets &) const = default;
};

ParameterSets parameter_sets(const Codec &codec, const std::vector<NalUnit> &units) {
  ParameterSets sets;
  for (const NalUnit &unit : units) {
    if (is_first_coded(codec, unit.type)) {
      break;
    }
    const int vps = codec.is_h264 ? -1 : 32;
    const int sps = codec.is_h264 ? 7 : 33;
    const int pps = codec.is_h264 ? 8 : 34;
    if (unit.type == vps) {
      sets.vps.push_back(unit.bytes);
    } else if (unit.type == sps) {
      sets.sps.push_back(unit.bytes);
    } else if (unit.type == pps) {
      sets.pps.push_back(unit.bytes);
    }
  }
  return sets;
}

std::string describe(const ParameterSets &sets) {
  std::string text;
  for (const auto *kind : {&sets.vps, &sets.sps, &sets.pps}) {
    text += "[";
    for (const Bytes &unit : *kind) {
      text += " " + hex(unit);
    }
    text += " ]";
  }
  return text;
}

// A stream file, or frames that an encoder makes in the test.
struct Source {
  Codec codec;
  std::string path;
  const char *encoder = nullptr;
  AVPixelFormat format = AV_PIX_FMT_NONE;
};

// Names the source in failure reports instead of dumping its bytes.
void PrintTo(const Source &source, std::ostream *os) {
  if (source.encoder != nullptr) {
    *os << source.encoder << " " << av_get_pix_fmt_name(source.format);
  } else {
    *os << source.path;
  }
}

// The source's bytes; empty with *skip set when the encoder here cannot make them.
Bytes load(const Source &source, std::string *skip) {
  if (source.encoder == nullptr) {
    return ryx_test::read_file(source.path);
  }
  return ryx_test::encode_annexb(source.encoder, source.format, 10, skip);
}

// Our record of the stream's first IDR access unit.
Bytes first_record(const Codec &codec, const std::vector<Bytes> &units) {
  const int first = ryx_test::first_idr_access_unit(units, codec.is_h264);
  EXPECT_GE(first, 0) << "no IDR access unit";
  if (first < 0) {
    return {};
  }
  GError *error = nullptr;
  gsize offset = 0, size = 0;
  guint8 *block = util_ryx2av_codec_data_parse(units[first].data(), units[first].size(),
                                               codec.is_h264, &offset, &size, &error);
  EXPECT_NE(nullptr, block) << error->message;
  if (block == nullptr) {
    g_error_free(error);
    return {};
  }
  const Bytes record(block, block + size);
  g_free(block);
  return record;
}

// A test of one source, whose bytes are loaded before it; skipped when the encoder here
// cannot make them.
class SourceTest : public testing::TestWithParam<Source> {
 protected:
  void SetUp() override {
    std::string skip;
    stream_ = load(GetParam(), &skip);
    if (stream_.empty()) {
      GTEST_SKIP() << skip;
    }
  }

  Bytes stream_;
};

class AnnexBRecord : public SourceTest {};

TEST_P(AnnexBRecord, FfmpegReadsItBackAndDecodesTheSamePictures) {
  const Source &source = GetParam();
  const Codec &codec = source.codec;
  const Bytes &stream = stream_;
  const std::vector<Bytes> units = ryx_test::split_access_units(codec.id, stream);
  const int first = ryx_test::first_idr_access_unit(units, codec.is_h264);
  ASSERT_GE(first, 0) << "no IDR access unit";
  const Bytes &access_unit = units[first];
  const std::vector<NalUnit> nals = ryx_test::split_nal_units(access_unit, codec.is_h264);
  const ParameterSets original = parameter_sets(codec, nals);

  GError *error = nullptr;
  gsize offset = 0, size = 0;
  guint8 *block = util_ryx2av_codec_data_parse(access_unit.data(), access_unit.size(),
                                               codec.is_h264, &offset, &size, &error);
  ASSERT_NE(nullptr, block) << error->message;
  const Bytes record(block, block + size);
  g_free(block);

  // The offset is one byte in front of the first slice's 00 00 01: where a 4-byte start
  // code begins.
  size_t prefix = 0;
  for (const NalUnit &nal : nals) {
    if (is_first_coded(codec, nal.type)) {
      prefix = nal.prefix;
      break;
    }
  }
  EXPECT_EQ(prefix - 1, offset);
  // What follows the header: the coded units, which the record must make decodable.
  const Bytes payload =
      ryx_test::to_length_prefixed(std::span(access_unit).subspan(offset), codec.is_h264);

  // The bitstream filter rebuilds Annex-B from our record and puts the parameter sets in
  // front of the IDR picture: they must be the original ones, in their order.
  std::string filter_error;
  const std::vector<Bytes> filtered =
      ryx_test::filter_packet(codec.filter, codec.id, record, payload, &filter_error);
  ASSERT_EQ("", filter_error);
  ASSERT_EQ(1u, filtered.size());
  const ParameterSets rebuilt =
      parameter_sets(codec, ryx_test::split_nal_units(filtered[0], codec.is_h264));
  EXPECT_EQ(describe(original), describe(rebuilt));
  EXPECT_FALSE(original.sps.empty());

  // Decoding the original stream, and decoding length-prefixed units with our record as
  // extradata, give the same pictures.
  std::vector<Bytes> annexb(units.begin() + first, units.end());
  std::vector<Bytes> prefixed = {payload};
  for (size_t i = first + 1; i < units.size(); i++) {
    prefixed.push_back(ryx_test::to_length_prefixed(units[i], codec.is_h264));
  }
  const ryx_test::Decoded reference = ryx_test::decode(codec.id, nullptr, {}, annexb);
  const ryx_test::Decoded ours = ryx_test::decode(codec.id, nullptr, record, prefixed);
  ASSERT_EQ("", reference.error);
  ASSERT_EQ("", ours.error);
  ASSERT_FALSE(reference.pictures.empty());
  EXPECT_EQ(reference.pictures, ours.pictures);

  // Profile and level in the record are the stream's, as the decoder reports them.
  if (codec.is_h264) {
    EXPECT_EQ(reference.profile & 0xFF, record[1]) << "profile_idc";
    EXPECT_EQ(reference.level, record[3]) << "level_idc";
    EXPECT_EQ(0xE0 | original.sps.size(), record[5]);
  } else {
    EXPECT_EQ(reference.profile, record[1] & 0x1F) << "general_profile_idc";
    EXPECT_EQ(reference.level, record[12]) << "general_level_idc";
    EXPECT_EQ(3, record[22]) << "numOfArrays";
  }
}

std::vector<Source> streams() {
  std::vector<Source> all;
  for (const Codec &codec : {kH264, kH265}) {
    for (const std::string &path : ryx_test::bitstream_files(codec.name, codec.extensions)) {
      all.push_back({codec, path});
    }
  }
  // Today's encoders, with B-frames and a second IDR inside the stream.
  all.push_back({kH264, "", "libx264", AV_PIX_FMT_YUV420P});
  all.push_back({kH264, "", "libx264", AV_PIX_FMT_YUV422P});
  // Every chroma format and bit depth that an hvcC record describes: 4:2:0, 4:2:2, 4:4:4
  // and monochrome, at 8, 10 and 12 bits.
  for (AVPixelFormat format :
       {AV_PIX_FMT_YUV420P, AV_PIX_FMT_YUV420P10, AV_PIX_FMT_YUV420P12, AV_PIX_FMT_YUV422P,
        AV_PIX_FMT_YUV422P10, AV_PIX_FMT_YUV444P, AV_PIX_FMT_YUV444P12, AV_PIX_FMT_GRAY8,
        AV_PIX_FMT_GRAY10, AV_PIX_FMT_GRAY12}) {
    all.push_back({kH265, "", "libx265", format});
  }
  return all;
}

std::string stream_name(const testing::TestParamInfo<Source> &info) {
  std::string name =
      info.param.encoder
          ? std::string(info.param.encoder) + "_" + av_get_pix_fmt_name(info.param.format)
          : std::filesystem::path(info.param.path).filename().string();
  for (char &c : name) {
    if (!isalnum(static_cast<unsigned char>(c))) {
      c = '_';
    }
  }
  return name;
}

// The header region where a page ends, the page after it unreadable: what would hold the
// frame's slices.
class PageEnd {
 public:
  explicit PageEnd(const Bytes &bytes) : page_(static_cast<size_t>(sysconf(_SC_PAGESIZE))) {
    map_ = static_cast<guint8 *>(
        mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (map_ == MAP_FAILED || bytes.size() > page_ ||
        mprotect(map_ + page_, page_, PROT_NONE) != 0) {
      ADD_FAILURE() << "cannot map two pages for " << bytes.size() << " bytes";
      map_ = nullptr;
      return;
    }
    data_ = map_ + page_ - bytes.size();
    std::copy(bytes.begin(), bytes.end(), data_);
  }
  ~PageEnd() {
    if (map_ != nullptr) {
      munmap(map_, 2 * page_);
    }
  }
  const guint8 *data() const { return data_; }

 private:
  size_t page_;
  guint8 *map_ = nullptr;
  guint8 *data_ = nullptr;
};

// A frame's header region, read on its own, gives the record that the parse makes of the
// whole frame, and nothing after the region is read: a frame whose configuration is
// watched costs a walk over its header, never over its slices.
TEST_P(AnnexBRecord, TheHeaderRegionAloneGivesTheRecordAndNothingAfterItIsRead) {
  const Source &source = GetParam();
  const Codec &codec = source.codec;
  const Bytes &stream = stream_;
  const std::vector<Bytes> units = ryx_test::split_access_units(codec.id, stream);
  const Bytes record = first_record(codec, units);
  ASSERT_FALSE(record.empty());
  const Bytes &access_unit = units[ryx_test::first_idr_access_unit(units, codec.is_h264)];
  gsize header_size = 0, size = 0;
  g_free(util_ryx2av_codec_data_parse(access_unit.data(), access_unit.size(), codec.is_h264,
                                      &header_size, &size, nullptr));
  const PageEnd header(Bytes(access_unit.begin(), access_unit.begin() + gssize(header_size)));
  ASSERT_NE(header.data(), nullptr);

  const ryx_reader::records::NalRecord &nal =
      codec.is_h264 ? ryx_reader::records::kAvcRecord : ryx_reader::records::kHevcRecord;
  ryx_reader::records::HeaderScan scan;
  // The frame's first chunk goes on past the region, into the unreadable page.
  nal.scan_region(std::span(header.data(), access_unit.size()), header_size, &scan);
  ASSERT_EQ(scan.end, ryx_reader::records::ScanEnd::kRegionEnd);
  EXPECT_TRUE(nal.holds(scan.sets, record));
  gsize built_size = 0;
  guint8 *built = nal.build(scan.sets, &built_size, nullptr);
  ASSERT_NE(built, nullptr);
  EXPECT_EQ(hex(record), hex(Bytes(built, built + built_size)));
  g_free(built);
}

INSTANTIATE_TEST_SUITE_P(RealStreams, AnnexBRecord, testing::ValuesIn(streams()), stream_name);

// ---- hvcC against FFmpeg's own -------------------------------------------------------

// When FFmpeg stores the same stream in MP4 or Matroska it writes its own hvcC. Profile,
// tier and level (bytes 1 to 12) and the picture format (16 to 18) must be the same as in
// ours. The other fields differ by design: FFmpeg reads segmentation, parallelism and
// temporal layers from the VUI and PPS, where our record promises nothing.
class HevcRecord : public SourceTest {};

TEST_P(HevcRecord, ProfileAndFormatAreThoseFfmpegStores) {
  const Bytes &stream = stream_;
  const Bytes ours = first_record(kH265, ryx_test::split_access_units(kH265.id, stream));
  ASSERT_GE(ours.size(), 23u);
  const auto profile = [](const Bytes &record) { return hex(std::span(record).subspan(1, 12)); };
  const auto format = [](const Bytes &record) { return hex(std::span(record).subspan(16, 3)); };
  for (const char *muxer : {"mp4", "matroska"}) {
    SCOPED_TRACE(muxer);
    std::string error;
    const Bytes theirs = ryx_test::remux_record(AV_CODEC_ID_HEVC, stream, muxer, &error);
    ASSERT_EQ("", error);
    ASSERT_GE(theirs.size(), 23u);
    EXPECT_EQ(1, theirs[0]) << "configurationVersion";
    EXPECT_EQ(profile(theirs), profile(ours)) << "profile, tier and level";
    EXPECT_EQ(format(theirs), format(ours))
        << "chromaFormat, bitDepthLumaMinus8, bitDepthChromaMinus8";
  }

  // The format is also the one FFmpeg's decoder takes from the SPS in our record.
  const ryx_test::Decoded opened = ryx_test::open_decoder("hevc", ours);
  ASSERT_EQ("", opened.error);
  const AVPixFmtDescriptor *desc = av_pix_fmt_desc_get(opened.format);
  ASSERT_NE(nullptr, desc) << "the decoder knows no format from the record";
  const int chroma_format = desc->nb_components == 1 ? 0
                            : desc->log2_chroma_h    ? 1
                            : desc->log2_chroma_w    ? 2
                                                     : 3;
  EXPECT_EQ(0xFC | chroma_format, ours[16]) << desc->name;
  EXPECT_EQ(0xF8 | (desc->comp[0].depth - 8), ours[17]) << desc->name;
  if (desc->nb_components > 1) {
    EXPECT_EQ(0xF8 | (desc->comp[1].depth - 8), ours[18]) << desc->name;
  }
}

std::vector<Source> hevc_streams() {
  std::vector<Source> hevc;
  for (const Source &source : streams()) {
    if (!source.codec.is_h264) {
      hevc.push_back(source);
    }
  }
  return hevc;
}

INSTANTIATE_TEST_SUITE_P(RealStreams, HevcRecord, testing::ValuesIn(hevc_streams()), stream_name);

// ---- AV1 -----------------------------------------------------------------------------

class Av1Record : public testing::TestWithParam<std::string> {};

TEST_P(Av1Record, IsTheSequenceHeaderThatTheDecoderTakes) {
  const ryx_test::Av1Stream stream = ryx_test::read_av1_stream(GetParam());
  ASSERT_EQ("", stream.error);
  ASSERT_FALSE(stream.units.empty());
  const ryx_test::TemporalUnit &key = stream.units[0];
  ASSERT_TRUE(key.key) << "the stream does not open with a key frame";

  GError *error = nullptr;
  gsize offset = 0, size = 0;
  guint8 *block =
      util_ryx2av_codec_data_parse_av1(key.bytes.data(), key.bytes.size(), &offset, &size, &error);
  ASSERT_NE(nullptr, block) << error->message;
  const Bytes record(block, block + size);
  g_free(block);
  EXPECT_EQ(2u, offset);

  // FFmpeg's own extradata of the stream begins with the same sequence header OBU.
  ASSERT_GE(stream.extradata.size(), record.size());
  EXPECT_EQ(hex(stream.extradata), hex(record) + hex(std::span(stream.extradata).subspan(size)));

  if (avcodec_find_decoder_by_name("libdav1d") == nullptr) {
    GTEST_SKIP() << "FFmpeg here has no libdav1d";
  }
  // dav1d reads the sequence header from the extradata when it opens: size, format and
  // profile are known before the first packet, and are the decoded stream's.
  const ryx_test::Decoded opened = ryx_test::open_decoder("libdav1d", record);
  ASSERT_EQ("", opened.error);
  std::vector<Bytes> packets;
  for (const auto &unit : stream.units) {
    packets.push_back(unit.bytes);
  }
  const ryx_test::Decoded plain = ryx_test::decode(AV_CODEC_ID_AV1, "libdav1d", {}, packets);
  const ryx_test::Decoded with_record =
      ryx_test::decode(AV_CODEC_ID_AV1, "libdav1d", record, packets);
  ASSERT_EQ("", plain.error);
  ASSERT_EQ("", with_record.error);
  ASSERT_FALSE(plain.pictures.empty());
  EXPECT_EQ(plain.width, opened.width);
  EXPECT_EQ(plain.height, opened.height);
  EXPECT_EQ(plain.format, opened.format);
  EXPECT_EQ(plain.profile, opened.profile);
  EXPECT_EQ(plain.pictures, with_record.pictures);
}

std::string file_name(const testing::TestParamInfo<std::string> &info) {
  std::string name = std::filesystem::path(info.param).filename().string();
  for (char &c : name) {
    if (!isalnum(static_cast<unsigned char>(c))) {
      c = '_';
    }
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(RealStreams, Av1Record,
                         testing::ValuesIn(ryx_test::bitstream_files("av1", ryx_test::kAv1Files)),
                         file_name);

}  // namespace
