// make_seeds: writes the starting corpora of the harnesses from the real streams, so the
// fuzzers begin from frames the service really delivers instead of from nothing.
//   make_seeds OUTPUT_DIR   (creates codec_data_{h264,h265,av1}, frame, options,
//                            url_option_parser below it)
#include <glib.h>
#include <ryx-sim.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "support/av_peers.h"
#include "support/bitstreams.h"

namespace {

using ryx_test::Bytes;

// A chunk length above 65535 would be cut by the u16 cast in frame_seeds, but its seed is then
// larger than this limit too, so write drops it.
constexpr size_t kMaxSeed = 60000;  // chunk lengths are u16 in the frame harness
constexpr int kUnitsPerStream = 3;

std::string g_out;
// One counter runs across all the corpora, so seed numbers are unique but have gaps within a
// directory; main prints it as the total.
int g_written = 0;

// An oversized seed is dropped before a number is used or its directory is made.
void write(const std::string &dir, const Bytes &bytes) {
  if (bytes.size() > kMaxSeed) {
    return;
  }
  std::string folder = g_out + "/" + dir;
  g_mkdir_with_parents(folder.c_str(), 0755);
  std::string path = folder + "/seed-" + std::to_string(g_written++);
  g_file_set_contents(path.c_str(), reinterpret_cast<const char *>(bytes.data()),
                      static_cast<gssize>(bytes.size()), nullptr);
}

// Low byte first, as Input::take reads it: 1280 (0x500) becomes 00 05 00 00.
void put32(Bytes *out, uint32_t v) {
  for (int i = 0; i < 4; i++)
    out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put16(Bytes *out, uint16_t v) {
  out->push_back(static_cast<uint8_t>(v));
  out->push_back(static_cast<uint8_t>(v >> 8));
}

// Flags, type, channel 0, 1280x720, 30 fps as a double.
Bytes frame_head(uint8_t flags, uint8_t type) {
  Bytes out = {flags, type};
  put32(&out, 0);
  put32(&out, 1280);
  put32(&out, 720);
  // Rate kind 1 makes the harness read the next eight bytes as an f64.
  out.push_back(1);
  double rate = 30.0;
  uint64_t bits;
  memcpy(&bits, &rate, sizeof bits);
  for (int i = 0; i < 8; i++)
    out.push_back(static_cast<uint8_t>(bits >> (8 * i)));
  return out;
}

// The frame harness's two forms of one access unit: handed to the stand-in's frame
// builder, and as the chunks that builder makes.
void frame_seeds(uint8_t format, RyxFormat ryx_format, const Bytes &unit) {
  // The seed with 700-byte chunks also sets bit 2, the memory pool. Neither seed sets bits 3 to 5,
  // so no trailing fields are cut from the end of the unit.
  for (uint16_t max_chunk : {uint16_t{0}, uint16_t{700}}) {
    Bytes seed = frame_head(0x01 | 0x02 | (max_chunk ? 0x04 : 0), format);
    put16(&seed, max_chunk);
    seed.insert(seed.end(), unit.begin(), unit.end());
    write("frame", seed);
  }
  GError *error = nullptr;
  RyxFrame *frame =
      ryx_sim_frame_new_from_access_unit(ryx_format, unit.data(), unit.size(), 4096, &error);
  if (frame == nullptr) {
    g_clear_error(&error);
    return;
  }
  // All lengths come before the first chunk byte in the layout, so the chunks are collected before
  // anything is written.
  std::vector<Bytes> chunks;
  for (;;) {
    RyxChunk chunk = ryx_frame_take_chunk(frame, nullptr);
    if (chunk.data == nullptr || chunk.size == 0)
      break;
    chunks.emplace_back(chunk.data, chunk.data + chunk.size);
  }
  // The harness takes the count modulo 16 and treats the remaining bytes as one more chunk.
  // Sixteen chunks are thus stored as count 15 with fifteen lengths, and the last one needs no
  // length.
  if (!chunks.empty() && chunks.size() <= 16) {
    // Bit 0 is clear, so the second byte is read as a frame type, not as a format index.
    Bytes seed = frame_head(0x02, static_cast<uint8_t>(ryx_frame_get_frame_type(frame)));
    put32(&seed, ryx_frame_get_header_size(frame));
    seed.push_back(static_cast<uint8_t>(chunks.size() - 1));
    for (size_t i = 0; i + 1 < chunks.size(); i++)
      put16(&seed, static_cast<uint16_t>(chunks[i].size()));
    for (const Bytes &c : chunks)
      seed.insert(seed.end(), c.begin(), c.end());
    write("frame", seed);
  }
  g_object_unref(frame);
}

void annexb(const char *subdir, const std::vector<std::string> &extensions, bool is_h264) {
  for (const std::string &path : ryx_test::bitstream_files(subdir, extensions)) {
    Bytes stream = ryx_test::read_file(path);
    std::vector<Bytes> units =
        ryx_test::split_access_units(is_h264 ? AV_CODEC_ID_H264 : AV_CODEC_ID_HEVC, stream);
    // Without an IDR unit the stream still gives seeds, from its first unit on.
    int first = ryx_test::first_idr_access_unit(units, is_h264);
    if (first < 0)
      first = 0;
    for (int i = first; i < static_cast<int>(units.size()) && i < first + kUnitsPerStream; i++) {
      // The codec data harness hands its whole input to the parser, so the unit goes in without a
      // header.
      if (i == first)
        write(is_h264 ? "codec_data_h264" : "codec_data_h265", units[i]);
      frame_seeds(is_h264 ? 0 : 1, is_h264 ? RYX_FORMAT_H264 : RYX_FORMAT_H265, units[i]);
    }
  }
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s OUTPUT_DIR\n", argv[0]);
    return 2;
  }
  g_out = argv[1];
  annexb("h264", {".264", ".h264", ".jsv"}, true);
  annexb("h265", {".265", ".h265"}, false);
  for (const std::string &path : ryx_test::bitstream_files("av1", ryx_test::kAv1Files)) {
    ryx_test::Av1Stream stream = ryx_test::read_av1_stream(path);
    int n = 0;
    for (const auto &unit : stream.units) {
      // Skips only up to the first key unit; once n is above 0, units count whether key or not.
      if (n == 0 && !unit.key)
        continue;
      if (n == 0)
        write("codec_data_av1", unit.bytes);
      frame_seeds(3, RYX_FORMAT_AV1, unit.bytes);
      if (++n == kUnitsPerStream)
        break;
    }
  }
  for (const std::string &path : ryx_test::bitstream_files("jpeg", {".jpg", ".mjpeg"})) {
    Bytes data = ryx_test::read_file(path);
    // The first picture: up to the next start-of-image marker.
    size_t end = data.size();
    // Starting at 2 steps over the picture's own marker. If no second one follows, the whole file
    // is the picture.
    for (size_t i = 2; i + 2 < data.size(); i++) {
      if (data[i] == 0xFF && data[i + 1] == 0xD8 && data[i + 2] == 0xFF) {
        end = i;
        break;
      }
    }
    frame_seeds(2, RYX_FORMAT_JPEG, Bytes(data.begin(), data.begin() + end));
  }
  const char *const kOptions[] = {
      "videocodec=h264&resolution=1280x720&fps=30",
      "?videocodec=h265&fps=30000/1001&camera=2&videokeyframeinterval=32",
      "videocodec=av1&videolayers=on&videosigned=yes&camera=quad",
      "videocodec=jpeg&compression=50&rotation=90&mirror=on&squarepixel=1",
      "streamprofile=hd&videomaxbitrate=2000&videobitratemode=mbr&videobitratepriority=quality",
      "streamprofile=f&videoframeskipmode=empty&videowprofile=storage&overlays=off",
      "resolution=1920,1080&croppos=10x20&cropsize=640x360&color=0&palette=monochrome",
      "video=0&camera=all&videoabrtargetbitrate=1000&videoabrretentiontime=60",
      "videoabrmaxbitrate=3000&videowstrength=10&videowgopmode=fixed",
      "h264profile=high&videowgopmode=dynamic&videowmaxgoplength=300&videowminfps=5",
      "name%20with%20space=va%C3%A9lue&x=1&&",
  };
  for (const char *options : kOptions) {
    Bytes text(options, options + strlen(options));
    // 0x3F sets bits 0 to 5: four capabilities, the profiles, and profile "f" from the input. This
    // text has no 0xFF, so all of it becomes that profile.
    Bytes seed = {0x3F};
    seed.insert(seed.end(), text.begin(), text.end());
    write("options", seed);
    // Here 0xFF ends profile "f" as "fps=5", and the text after it is the options string.
    Bytes profile = {0x3F, 'f', 'p', 's', '=', '5', 0xFF};
    profile.insert(profile.end(), text.begin(), text.end());
    write("options", profile);
    // Flags 0: parsed by length, all media types, no profiles from the input.
    seed[0] = 0;
    write("url_option_parser", seed);
    // Bit 1 reads one pair, "p" with "fps=1"; 0xFE ends the profiles and the options follow.
    Bytes with_profiles = {0x02, 'p', 0xFF, 'f', 'p', 's', '=', '1', 0xFE};
    with_profiles.insert(with_profiles.end(), text.begin(), text.end());
    write("url_option_parser", with_profiles);
  }
  printf("%d seeds in %s\n", g_written, g_out.c_str());
  return 0;
}
