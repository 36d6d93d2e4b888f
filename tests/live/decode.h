// decode.h: FFmpeg as the judge of what the live camera and the capture produce.
//
// Decodes raw access units (what the service delivers) and whole files (what the capture
// writes) into per-plane checksums, so that two roads to the same pictures can be compared
// picture by picture.
#ifndef RYX_TEST_LIVE_DECODE_H
#define RYX_TEST_LIVE_DECODE_H

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <cstdint>
#include <string>
#include <vector>

namespace ryx_test {

struct DecodedPicture {
  int width = 0;
  int height = 0;
  uint64_t checksum[3] = {0, 0, 0};  // FNV-1a of each plane's visible samples

  bool operator==(const DecodedPicture &other) const;
};

// A decoder for one stream; decode errors are counted, not thrown.
class Decoder {
 public:
  // extradata may be empty. The codec is FFmpeg's software decoder for the id.
  Decoder(AVCodecID codec, const std::vector<uint8_t> &extradata = {});
  ~Decoder();
  Decoder(const Decoder &) = delete;
  Decoder &operator=(const Decoder &) = delete;

  bool ok() const { return context_ != nullptr; }
  void decode(const uint8_t *data, size_t size);
  void decode(const AVPacket *packet);
  // Drains the decoder; call once after the last packet.
  void flush();

  std::vector<DecodedPicture> pictures;
  int errors = 0;

 private:
  void send(const AVPacket *packet);
  AVCodecContext *context_ = nullptr;
  AVFrame *frame_ = nullptr;
};

struct FileContents {
  bool opened = false;
  AVCodecID codec = AV_CODEC_ID_NONE;
  int width = 0;
  int height = 0;
  AVRational frame_rate = {0, 1};
  std::vector<bool> key;        // per packet, in file order
  std::vector<int64_t> pts_us;  // per packet
  std::vector<DecodedPicture> pictures;
  int decode_errors = 0;
};

// Opens the file with libavformat and decodes every packet of its first video stream.
FileContents decode_file(const std::string &path);

// The software decoder's codec id for a service "format" number.
AVCodecID codec_for_format(unsigned format);

}  // namespace ryx_test

#endif  // RYX_TEST_LIVE_DECODE_H
