// av_peers.h: FFmpeg as the reference for the conversion tests.
//
// Streams are split into access units by FFmpeg's own parsers and demuxers, and pictures
// are compared as FFmpeg decodes them, so a record or payload is judged by what a real
// decoder makes of it rather than by bytes the tests wrote themselves.
#ifndef RYX_TEST_AV_PEERS_H
#define RYX_TEST_AV_PEERS_H

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace ryx_test {

using Bytes = std::vector<uint8_t>;

// The access units of an Annex-B H.264 or H.265 stream, as FFmpeg's parser cuts them.
std::vector<Bytes> split_access_units(AVCodecID codec, std::span<const uint8_t> stream);
// The same units, each with the picture type that the parser read from its first slice:
// an independent reading of the slice headers.
struct ParsedUnit {
  Bytes bytes;
  AVPictureType pict_type;
};
std::vector<ParsedUnit> parse_access_units(AVCodecID codec, std::span<const uint8_t> stream);

// Index of the first access unit that holds an IDR picture (H.264 type 5, H.265 types 19
// and 20); -1 when there is none.
int first_idr_access_unit(std::span<const std::vector<uint8_t>> units, bool is_h264);

struct NalUnit {
  size_t start_code;  // offset of the start code, its leading zero included if 4 bytes
  size_t prefix;      // offset of the start code's 00 00 01
  int type;
  Bytes bytes;  // from the header byte on, trailing zero bytes stripped
};

// The NAL units of an Annex-B buffer, with bytes before the first start code skipped.
std::vector<NalUnit> split_nal_units(std::span<const uint8_t> annexb, bool is_h264);

// The same units behind 4-byte big-endian lengths instead of start codes.
Bytes to_length_prefixed(std::span<const uint8_t> annexb, bool is_h264);

// AVCodecContext's "unknown" profile and level (-99): FFmpeg 5.1 names them FF_*, FFmpeg 8
// only AV_*, and neither spelling is in both.
inline constexpr int kProfileUnknown = -99;
inline constexpr int kLevelUnknown = -99;

struct Decoded {
  std::vector<std::string> pictures;  // framemd5's MD5 of each picture, in output order
  int width = 0;
  int height = 0;
  int profile = kProfileUnknown;
  int level = kLevelUnknown;
  AVPixelFormat format = AV_PIX_FMT_NONE;
  std::string error;  // empty when every call succeeded
};

// Decodes the packets in order with the named decoder (or the software one for codec)
// opened with extradata, then drains it; stops at the first error. By the pictures module.
Decoded decode(AVCodecID codec, const char *decoder_name, std::span<const uint8_t> extradata,
               const std::vector<Bytes> &packets);

// What the decoder reports right after avcodec_open2 with this extradata, before any
// packet: what it learnt from the extradata alone.
Decoded open_decoder(const char *decoder_name, std::span<const uint8_t> extradata);

// Runs one packet through a bitstream filter whose input has this extradata; the filtered
// packets, or the FFmpeg error text in *error.
std::vector<Bytes> filter_packet(const char *filter, AVCodecID codec,
                                 std::span<const uint8_t> extradata,
                                 std::span<const uint8_t> packet, std::string *error);

// The temporal units of an AV1 file (IVF, Section 5 OBUs or Annex B) as low-overhead OBUs,
// each beginning with its temporal delimiter, and whether it is a key frame.
// extradata is what FFmpeg itself extracts from the stream's first key frame.
struct TemporalUnit {
  Bytes bytes;
  bool key = false;
};
struct Av1Stream {
  std::vector<TemporalUnit> units;
  Bytes extradata;
  std::string error;
};
Av1Stream read_av1_stream(const std::string &path);

// A moving picture encoded by an FFmpeg encoder ("libx264", "libx265") into one Annex-B
// stream: a key frame with its parameter sets every 4 frames, two B-frames between.
struct EncodeSetup {
  const char *encoder = "libx264";
  AVPixelFormat format = AV_PIX_FMT_YUV420P;
  int width = 160;
  int height = 96;
  int frames = 8;
  // More of the encoder's own parameters (x264-params, x265-params), such as "sps-id=1".
  const char *params = nullptr;
};
// Empty with *error set when the encoder is missing or refuses the setup.
Bytes encode_annexb(const EncodeSetup &setup, std::string *error);
// A few frames of 160x96.
Bytes encode_annexb(const char *encoder_name, AVPixelFormat format, int frames, std::string *error);

// The codec configuration record that FFmpeg itself stores when it remuxes an Annex-B
// H.264 or H.265 stream without re-encoding into the named container ("mp4",
// "matroska"): the stream is demuxed by the raw demuxer, muxed, and the record read back
// by the container's demuxer, all in memory. Empty with *error set on any failure.
Bytes remux_record(AVCodecID codec, std::span<const uint8_t> stream, const char *muxer,
                   std::string *error);

std::string hex(std::span<const uint8_t> bytes);

}  // namespace ryx_test

#endif  // RYX_TEST_AV_PEERS_H
