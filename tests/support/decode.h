// decode.h: FFmpeg as the judge of what the live camera and the capture produce.
//
// Decodes raw access units (what the service delivers) and whole files (what the capture
// writes) into pictures of the pictures module, so that two roads to the same pictures can
// be compared picture by picture.
#ifndef RYX_TEST_LIVE_DECODE_H
#define RYX_TEST_LIVE_DECODE_H

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <cstdint>
#include <string>
#include <vector>

#include "pictures/pictures.h"

namespace ryx_test {

// Format, size and framemd5's hash of the visible samples.
using DecodedPicture = ryx_pictures::Picture;

// A decoder for one stream, the codec's software decoder. Errors are counted, not thrown:
// packets it refuses, failures, and pictures it marks as damaged.
class Decoder : public ryx_pictures::Decoder {
 public:
  // extradata may be empty.
  explicit Decoder(AVCodecID codec, const std::vector<uint8_t> &extradata = {});

  void decode(const uint8_t *data, size_t size);
  void decode(const AVPacket *packet);
  // Drains the decoder; call once after the last packet.
  void flush();

  int errors = 0;

 private:
  void count(int sent);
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

// Waits until a file that a capture is writing holds at least `frames` frames that FFmpeg
// reads, as a person watching the file grow would see them; false after a minute
// without. A capture is judged by what it wrote, not by how much a processor manages in a
// given time.
bool wait_for_frames(const std::string &path, size_t frames);

// The software decoder's codec id for a service "format" number.
AVCodecID codec_for_format(unsigned format);

}  // namespace ryx_test

#endif  // RYX_TEST_LIVE_DECODE_H
