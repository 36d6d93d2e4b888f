// decode.cpp: FFmpeg's decoders and demuxers as the judge of the tests.
#include "support/decode.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/mathematics.h>
}

#include "common/av_format_owners.h"

#include "common/codecs.h"

namespace ryx_test {

// Turns encoded packets into pictures and an error count, for single access units or for a whole
// file. Both decode() overloads and flush() hand the result of send() to count(), which then
// collects whatever pictures are ready. decode_file() runs a demuxed file through that path, and
// wait_for_frames() calls it repeatedly on a growing file.
Decoder::Decoder(AVCodecID codec, const std::vector<uint8_t> &extradata)
    : ryx_pictures::Decoder({.codec = codec, .extradata = extradata}) {}

void Decoder::count(int sent) {
  if (sent < 0) {
    errors++;
  }
  // receive() appends to pictures, so only the new tail is checked: with 3 held and 2 added,
  // indices 3 and 4. Starting from 0 would count an earlier damaged picture again on each call.
  const size_t before = pictures.size();
  if (receive() < 0) {
    errors++;
  }
  for (size_t i = before; i < pictures.size(); i++) {
    errors += pictures[i].corrupt;
  }
}

void Decoder::decode(const AVPacket *packet) {
  if (ok()) {
    count(send(packet));
  }
}

void Decoder::decode(const uint8_t *data, size_t size) {
  if (ok()) {
    count(send({data, size}));
  }
}

// A null packet starts the drain, which brings out pictures the decoder still held back for
// reordering.
void Decoder::flush() {
  if (ok()) {
    count(send(nullptr));
  }
}

FileContents decode_file(const std::string &path) {
  FileContents contents;
  AVFormatContext *opened = nullptr;
  if (avformat_open_input(&opened, path.c_str(), nullptr, nullptr) < 0) {
    return contents;
  }
  // Owned only from here, since avformat_open_input frees the context itself when it fails.
  ryx_reader::AVFormatInputPtr format(opened);
  if (avformat_find_stream_info(format.get(), nullptr) < 0) {
    return contents;
  }
  const int index = av_find_best_stream(format.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (index < 0) {
    return contents;
  }
  // Set only once a video stream is found, so a file without one also reads as not opened.
  contents.opened = true;
  const AVStream *stream = format->streams[index];
  const AVCodecParameters *par = stream->codecpar;
  contents.codec = par->codec_id;
  contents.width = par->width;
  contents.height = par->height;
  contents.frame_rate = stream->avg_frame_rate;
  std::vector<uint8_t> extradata(par->extradata, par->extradata + par->extradata_size);
  Decoder decoder(par->codec_id, extradata);
  ryx_reader::AVPacketPtr packet(av_packet_alloc());
  while (av_read_frame(format.get(), packet.get()) >= 0) {
    if (packet->stream_index == index) {
      contents.key.push_back(packet->flags & AV_PKT_FLAG_KEY);
      // Microseconds make streams with different time bases comparable: 3600 in 1/90000 becomes
      // 40000.
      contents.pts_us.push_back(
          av_rescale_q(packet->pts, stream->time_base, AVRational{1, 1000000}));
      decoder.decode(packet.get());
    }
    av_packet_unref(packet.get());
  }
  decoder.flush();
  contents.pictures = std::move(decoder.pictures);
  // A decoder that did not open skips every packet and leaves errors at 0; the extra 1 keeps that
  // from looking like a flawless decode.
  contents.decode_errors = decoder.errors + (decoder.ok() ? 0 : 1);
  return contents;
}

AVCodecID codec_for_format(unsigned format) {
  const ryx_reader::codecs::Codec *codec = ryx_reader::codecs::codec_of_format(format);
  return codec != nullptr ? codec->id : AV_CODEC_ID_NONE;
}

bool wait_for_frames(const std::string &path, size_t frames) {
  const gint64 give_up = g_get_monotonic_time() + 60 * G_USEC_PER_SEC;
  // Counts video packets, not decoded pictures, and rereads the file from its start on each round.
  while (decode_file(path).key.size() < frames) {
    if (g_get_monotonic_time() > give_up) {
      return false;
    }
    g_usleep(100000);
  }
  return true;
}

}  // namespace ryx_test
