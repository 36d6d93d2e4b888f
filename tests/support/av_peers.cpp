// av_peers.cpp: splitting, decoding and filtering with FFmpeg for the conversion tests.
#include "support/av_peers.h"

extern "C" {
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

#include <algorithm>
#include <cstring>
#include <memory>

#include "bitstream/annexb.h"
#include "bitstream/nal.h"
#include "bitstream/obu.h"
#include "common/av_codec_owners.h"
#include "common/av_format_owners.h"
#include "common/av_helpers.h"
#include "common/deleters.h"
#include "pictures/pictures.h"

namespace ryx_test {

namespace {

using ryx_reader::av_error_text;
using ryx_reader::av_padded_copy;
using ryx_reader::AVBSFContextPtr;
using ryx_reader::AVCodecContextPtr;
using ryx_reader::AVCodecParserContextPtr;
using ryx_reader::AVFormatInputPtr;
using ryx_reader::AVFormatOutputPtr;
using ryx_reader::AVFramePtr;
using ryx_reader::AVIOContextPtr;
using ryx_reader::AVPacketPtr;

// Copies the bytes into a packet that owns its buffer, so the caller's span may go away
// afterwards. av_new_packet also reserves the padding that FFmpeg readers expect behind the data.
// Null when that allocation fails.
AVPacketPtr make_packet(std::span<const uint8_t> bytes) {
  AVPacketPtr packet(av_packet_alloc());
  if (av_new_packet(packet.get(), static_cast<int>(bytes.size())) < 0) {
    return nullptr;
  }
  memcpy(packet->data, bytes.data(), bytes.size());
  return packet;
}

// The two standards place the type in different bits of the header's first byte, so the same byte
// means different things: 0x65 is type 5 in H.264, and 0x40 is type 32 in H.265.
int nal_type(uint8_t header, bool is_h264) {
  return is_h264 ? bitstream::h264::nal_type(header) : bitstream::h265::nal_type(header);
}

}  // namespace

// Two lowercase digits per byte, high half first, with nothing between them: the bytes 0A FF give
// "0aff", and no bytes give an empty string.
std::string hex(std::span<const uint8_t> bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (uint8_t b : bytes) {
    text += digits[b >> 4];
    text += digits[b & 15];
  }
  return text;
}

// Forwards to the EncodeSetup overload; the size and extra parameters keep that struct's defaults.
Bytes encode_annexb(const char *encoder_name, AVPixelFormat format, int frames,
                    std::string *error) {
  return encode_annexb(EncodeSetup{.encoder = encoder_name, .format = format, .frames = frames},
                       error);
}

// Opens the encoder, feeds it generated frames and appends each packet to one buffer. No
// global-header flag is set, so the parameter sets stay inside the stream, where the raw parsers
// and demuxers look for them.
Bytes encode_annexb(const EncodeSetup &setup, std::string *error) {
  const char *encoder_name = setup.encoder;
  const AVPixelFormat format = setup.format;
  const int frames = setup.frames;
  Bytes stream;
  // The encoders' statistics would bury the test's own output.
  struct QuietLog {
    // This initializer runs before the constructor's body, so it holds the caller's level. The
    // level is global to the process, and the destructor puts it back on every return path.
    int level = av_log_get_level();
    QuietLog() { av_log_set_level(AV_LOG_ERROR); }
    ~QuietLog() { av_log_set_level(level); }
  } quiet;
  const AVCodec *encoder = avcodec_find_encoder_by_name(encoder_name);
  if (encoder == nullptr) {
    *error = std::string("no encoder ") + encoder_name;
    return stream;
  }
  AVCodecContextPtr context(avcodec_alloc_context3(encoder));
  context->width = setup.width;
  context->height = setup.height;
  context->pix_fmt = format;
  // One tick is one frame, so the loop below can use the frame number as the pts.
  context->time_base = {1, 25};
  context->framerate = {25, 1};
  context->gop_size = 4;  // a second IDR with its own parameter sets inside the stream
  context->max_b_frames = 2;
  context->thread_count = 1;
  av_opt_set(context->priv_data, "preset", "ultrafast", 0);
  // The extra parameters carry a leading colon so that they can be appended to a list: "sps-id=1"
  // becomes ":sps-id=1", and x265 gets "log-level=error:bframes=2:keyint=4:sps-id=1".
  const std::string extra = setup.params != nullptr ? std::string(":") + setup.params : "";
  if (strcmp(encoder_name, "libx265") == 0) {
    av_opt_set(context->priv_data, "x265-params",
               ("log-level=error:bframes=2:keyint=4" + extra).c_str(), 0);
  } else if (!extra.empty()) {
    // Here the parameters stand alone, so c_str() + 1 steps over the leading colon.
    av_opt_set(context->priv_data, "x264-params", extra.c_str() + 1, 0);
  }
  int ret = avcodec_open2(context.get(), encoder, nullptr);
  if (ret < 0) {
    *error = std::string(encoder_name) + " with " + av_get_pix_fmt_name(format) + ": " +
             av_error_text(ret);
    return stream;
  }
  AVFramePtr frame(av_frame_alloc());
  frame->format = format;
  frame->width = context->width;
  frame->height = context->height;
  // The format and size must be set before this call, since the plane sizes are computed from
  // them.
  if ((ret = av_frame_get_buffer(frame.get(), 0)) < 0) {
    *error = "av_frame_get_buffer: " + av_error_text(ret);
    return stream;
  }
  const AVPixFmtDescriptor *desc = av_pix_fmt_desc_get(format);
  // Samples deeper than 8 bits take two bytes each, which decides how the ramp is written below.
  const int bytes_per_sample = desc->comp[0].depth > 8 ? 2 : 1;
  AVPacketPtr packet(av_packet_alloc());
  // Takes whatever packets are ready. With B-frames one input frame may yield none or several, so
  // the loop runs until the encoder returns a negative code, as it does when it wants more input
  // or has ended.
  auto collect = [&]() {
    while (avcodec_receive_packet(context.get(), packet.get()) >= 0) {
      stream.insert(stream.end(), packet->data, packet->data + packet->size);
      av_packet_unref(packet.get());
    }
  };
  // One pass more than there are frames: the last sends a null frame, which makes the encoder give
  // up the frames it still holds for reordering. Without it the end of the stream would be lost.
  for (int n = 0; n <= frames; n++) {
    if (n == frames) {
      avcodec_send_frame(context.get(), nullptr);
      collect();
      break;
    }
    // The encoder may still hold a reference to this buffer from the last pass. This call gives
    // the frame a buffer of its own if so, and it must come before the data pointers are used, as
    // they may change.
    av_frame_make_writable(frame.get());
    // A diagonal ramp that moves by a few samples each frame.
    for (int plane = 0; plane < av_pix_fmt_count_planes(format); plane++) {
      // Chroma planes are subsampled, rounding up for odd sizes: 160x96 in 4:2:0 has chroma planes
      // of 80x48.
      const int w = plane ? AV_CEIL_RSHIFT(frame->width, desc->log2_chroma_w) : frame->width;
      const int h = plane ? AV_CEIL_RSHIFT(frame->height, desc->log2_chroma_h) : frame->height;
      for (int y = 0; y < h; y++) {
        // linesize counts bytes and may exceed the visible width, so the row is found in bytes
        // before any cast to 16-bit samples.
        uint8_t *row = frame->data[plane] + y * frame->linesize[plane];
        for (int x = 0; x < w; x++) {
          // Wraps at 256. For x = 10, y = 5, frame 2 and plane 1 the value is 10 + 10 + 6 + 40 =
          // 66.
          const int value = (x + y * 2 + n * 3 + plane * 40) & 0xFF;
          if (bytes_per_sample == 2) {
            // The shift spreads the 8-bit ramp over a 10-bit range: 255 becomes 1020.
            reinterpret_cast<uint16_t *>(row)[x] = static_cast<uint16_t>(value << 2);
          } else {
            row[x] = static_cast<uint8_t>(value);
          }
        }
      }
    }
    frame->pts = n;
    if ((ret = avcodec_send_frame(context.get(), frame.get())) < 0) {
      *error = "avcodec_send_frame: " + av_error_text(ret);
      // Packets collected so far are dropped, so a failed encode gives an empty result and not a
      // shortened stream.
      return {};
    }
    collect();
  }
  return stream;
}

// Feeds the whole stream to the parser, which reports on each call how much it consumed and
// whether a unit is complete. The result is empty when the parser or its context cannot be
// created.
std::vector<ParsedUnit> parse_access_units(AVCodecID codec, std::span<const uint8_t> stream) {
  std::vector<ParsedUnit> units;
  AVCodecParserContextPtr parser(av_parser_init(codec));
  AVCodecContextPtr context(avcodec_alloc_context3(nullptr));
  if (!parser || !context) {
    return units;
  }
  // The parser may read past the end of its input, like a decoder.
  Bytes input(stream.begin(), stream.end());
  // Only the copy grows; left still counts the real bytes, so the zero padding is never parsed as
  // part of the stream.
  input.resize(stream.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
  const uint8_t *at = input.data();
  size_t left = stream.size();
  for (;;) {
    uint8_t *out = nullptr;
    int out_size = 0;
    // A call may consume bytes without giving a unit, or give a unit that an earlier call began. A
    // size of 0 tells the parser that the input has ended.
    const int used = av_parser_parse2(parser.get(), context.get(), &out, &out_size, at,
                                      static_cast<int>(left), AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
    if (out_size > 0) {
      // The output belongs to the parser or the input buffer and may not survive the next call, so
      // it is copied now. pict_type likewise describes the unit just returned.
      units.push_back({Bytes(out, out + out_size), static_cast<AVPictureType>(parser->pict_type)});
    }
    // The parser knows that a unit is over only when it sees the next one or the end of input. The
    // last unit therefore comes out of a call with nothing left, and the loop goes on until such a
    // call returns nothing.
    if (left == 0) {
      if (out_size == 0) {
        break;
      }
      continue;
    }
    at += used;
    left -= used;
  }
  return units;
}

// Runs the same parser pass and keeps only the bytes, moved out of the temporary units and not
// copied again.
std::vector<Bytes> split_access_units(AVCodecID codec, std::span<const uint8_t> stream) {
  std::vector<Bytes> units;
  for (ParsedUnit &unit : parse_access_units(codec, stream)) {
    units.push_back(std::move(unit.bytes));
  }
  return units;
}

std::vector<NalUnit> split_nal_units(std::span<const uint8_t> annexb, bool is_h264) {
  std::vector<NalUnit> units;
  bitstream::AnnexbUnits split(annexb);
  std::span<const uint8_t> unit;
  while (split.next(&unit)) {
    // The reader's units are views into annexb, so subtracting the pointers gives an offset in the
    // caller's buffer.
    const size_t begin = static_cast<size_t>(unit.data() - annexb.data());
    const size_t prefix = begin - 3;
    // A zero right before 00 00 01 counts as the first byte of a 4-byte start code. For 00 00 00
    // 01 65 the unit begins at 4, prefix is 1 and code is 0; for 00 00 01 65 both are 0.
    const size_t code = (prefix > 0 && annexb[prefix - 1] == 0) ? prefix - 1 : prefix;
    units.push_back({code, prefix, nal_type(unit[0], is_h264), Bytes(unit.begin(), unit.end())});
  }
  return units;
}

// The start codes and any zero bytes between units are left out, and only the units themselves are
// counted: one of 300 bytes is preceded by 00 00 01 2c.
Bytes to_length_prefixed(std::span<const uint8_t> annexb, bool is_h264) {
  Bytes out;
  for (const NalUnit &unit : split_nal_units(annexb, is_h264)) {
    const size_t size = unit.bytes.size();
    out.push_back(static_cast<uint8_t>(size >> 24));
    out.push_back(static_cast<uint8_t>(size >> 16));
    out.push_back(static_cast<uint8_t>(size >> 8));
    out.push_back(static_cast<uint8_t>(size));
    out.insert(out.end(), unit.bytes.begin(), unit.bytes.end());
  }
  return out;
}

// Looks at every NAL unit of an access unit, since parameter sets and other units usually stand
// before the slices.
int first_idr_access_unit(std::span<const std::vector<uint8_t>> units, bool is_h264) {
  for (size_t i = 0; i < units.size(); i++) {
    for (const NalUnit &unit : split_nal_units(units[i], is_h264)) {
      if (is_h264 ? unit.type == bitstream::h264::kIdrSlice : bitstream::h265::is_idr(unit.type)) {
        return static_cast<int>(i);
      }
    }
  }
  return -1;
}

namespace {

// Used both right after opening, when the values come from the extradata alone, and after
// decoding, when the stream itself may have changed them.
void describe(const AVCodecContext *context, Decoded *out) {
  out->width = context->width;
  out->height = context->height;
  out->profile = context->profile;
  out->level = context->level;
  out->format = context->pix_fmt;
}

}  // namespace

// If opening fails, only the error is set and the other fields keep their unknown or zero
// defaults.
Decoded open_decoder(const char *decoder_name, std::span<const uint8_t> extradata) {
  Decoded out;
  const ryx_pictures::Decoder decoder({.name = decoder_name, .extradata = extradata});
  if (decoder.ok()) {
    describe(decoder.context(), &out);
  } else {
    out.error = decoder.error();
  }
  return out;
}

// Sends one packet at a time and collects the pictures' MD5s after each. On an early return the
// pictures decoded so far stay in the result, while size, profile, level and format keep their
// defaults.
Decoded decode(AVCodecID codec, const char *decoder_name, std::span<const uint8_t> extradata,
               const std::vector<Bytes> &packets) {
  Decoded out;
  ryx_pictures::Decoder decoder({.codec = codec, .name = decoder_name, .extradata = extradata});
  if (!decoder.ok()) {
    out.error = decoder.error();
    return out;
  }
  // Pictures are taken over before the return code is checked, so those delivered ahead of an
  // error still count. The decoder's list is cleared because the next call would otherwise add the
  // same pictures again.
  auto drain = [&]() {
    const int ret = decoder.receive();
    for (const ryx_pictures::Picture &picture : decoder.pictures) {
      out.pictures.push_back(picture.md5);
    }
    decoder.pictures.clear();
    if (ret < 0) {
      out.error = "avcodec_receive_frame: " + av_error_text(ret);
      return false;
    }
    return true;
  };
  for (const Bytes &bytes : packets) {
    const int ret = decoder.send(bytes);
    if (ret < 0) {
      out.error = "avcodec_send_packet: " + av_error_text(ret);
      return out;
    }
    if (!drain()) {
      return out;
    }
  }
  // A null packet ends the input, and the last drain fetches the pictures held back for
  // reordering. An error there is already recorded in out, so its result needs no check.
  decoder.send(nullptr);
  drain();
  describe(decoder.context(), &out);
  return out;
}

std::vector<Bytes> filter_packet(const char *filter, AVCodecID codec,
                                 std::span<const uint8_t> extradata,
                                 std::span<const uint8_t> packet_bytes, std::string *error) {
  std::vector<Bytes> out;
  const AVBitStreamFilter *bsf = av_bsf_get_by_name(filter);
  if (bsf == nullptr) {
    *error = std::string("no bitstream filter ") + filter;
    return out;
  }
  AVBSFContext *raw = nullptr;
  int ret = av_bsf_alloc(bsf, &raw);
  // Takes ownership before the return code is looked at, so each later return frees the context.
  AVBSFContextPtr context(raw);
  if (ret < 0) {
    *error = "av_bsf_alloc: " + av_error_text(ret);
    return out;
  }
  // The input parameters must be complete before av_bsf_init, where a filter reads the extradata
  // and sets itself up.
  context->par_in->codec_type = AVMEDIA_TYPE_VIDEO;
  context->par_in->codec_id = codec;
  // The codec parameters own this copy and free it with the context, so it cannot point at the
  // caller's span.
  context->par_in->extradata = av_padded_copy(extradata);
  context->par_in->extradata_size = static_cast<int>(extradata.size());
  if ((ret = av_bsf_init(context.get())) < 0) {
    *error = "av_bsf_init: " + av_error_text(ret);
    return out;
  }
  AVPacketPtr packet = make_packet(packet_bytes);
  // On success the filter takes over the packet's reference and leaves the packet blank, so the
  // same packet can receive the output below.
  if ((ret = av_bsf_send_packet(context.get(), packet.get())) < 0) {
    *error = "av_bsf_send_packet: " + av_error_text(ret);
    return out;
  }
  // Filters see the end of input before what they still hold, so drain before it.
  for (bool flushed = false;;) {
    ret = av_bsf_receive_packet(context.get(), packet.get());
    // The first EAGAIN means that the filter wants more input, so the end of input is sent, once.
    // A filter that turns one packet into one goes: packet, EAGAIN, null packet sent, AVERROR_EOF,
    // done.
    if (ret == AVERROR(EAGAIN) && !flushed) {
      av_bsf_send_packet(context.get(), nullptr);
      flushed = true;
      continue;
    }
    if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) {
      break;
    }
    if (ret < 0) {
      *error = "av_bsf_receive_packet: " + av_error_text(ret);
      // Packets filtered before the failure are still returned, so a caller has to look at *error
      // and not only at whether the result is empty.
      break;
    }
    out.emplace_back(packet->data, packet->data + packet->size);
    av_packet_unref(packet.get());
  }
  return out;
}

namespace {

// A file in memory that FFmpeg reads, writes and seeks through an AVIOContext.
struct MemoryFile {
  Bytes data;
  // Shared by reading, writing and seeking. It may lie past the end of data: a read there reports
  // the end of file, and a write fills the gap with zeros.
  size_t pos = 0;
};

// Reads may be short: with 10 bytes left a request for 4096 returns 10. The end is reported as
// AVERROR_EOF, since FFmpeg does not take 0 as the end of a file.
int memory_read(void *opaque, uint8_t *buffer, int size) {
  auto *file = static_cast<MemoryFile *>(opaque);
  if (file->pos >= file->data.size()) {
    return AVERROR_EOF;
  }
  // The check above ensures that pos is below the size, so the subtraction cannot wrap around.
  const size_t n = std::min(static_cast<size_t>(size), file->data.size() - file->pos);
  memcpy(buffer, file->data.data() + file->pos, n);
  file->pos += n;
  return static_cast<int>(n);
}

// libavformat 61 made the written buffer const.
#if LIBAVFORMAT_VERSION_MAJOR >= 61
using WrittenBytes = const uint8_t *;
#else
using WrittenBytes = uint8_t *;
#endif

// Overwrites in place and grows the file only when the write passes its end, so a muxer can seek
// back and patch a size field without cutting off what follows.
int memory_write(void *opaque, WrittenBytes buffer, int size) {
  auto *file = static_cast<MemoryFile *>(opaque);
  // With 100 bytes stored, writing 20 at position 90 grows the file to 110, while writing 20 at
  // position 50 leaves it at 100.
  if (file->data.size() < file->pos + size) {
    file->data.resize(file->pos + size);
  }
  memcpy(file->data.data() + file->pos, buffer, size);
  file->pos += size;
  return size;
}

int64_t memory_seek(void *opaque, int64_t offset, int whence) {
  auto *file = static_cast<MemoryFile *>(opaque);
  // Not a seek but a question about the file's size, so the position must stay as it is.
  if (whence & AVSEEK_SIZE) {
    return static_cast<int64_t>(file->data.size());
  }
  int64_t base = 0;
  // AVSEEK_FORCE is only a hint that may be combined with whence, so it is masked off before the
  // comparison.
  switch (whence & ~AVSEEK_FORCE) {
    case SEEK_SET:
      break;
    case SEEK_CUR:
      base = static_cast<int64_t>(file->pos);
      break;
    case SEEK_END:
      base = static_cast<int64_t>(file->data.size());
      break;
    default:
      return AVERROR(EINVAL);
  }
  // A target before the start is refused with the position unchanged; one past the end is
  // accepted.
  if (base + offset < 0) {
    return AVERROR(EINVAL);
  }
  file->pos = static_cast<size_t>(base + offset);
  return static_cast<int64_t>(file->pos);
}

// The context keeps the bare pointer to file, so the file must outlive it and must not move.
// Exactly one of the two data callbacks is set, while seeking works in both directions.
AVIOContextPtr memory_io(MemoryFile *file, bool write) {
  constexpr int kBufferSize = 4096;
  // The buffer must come from av_malloc, because FFmpeg may free it and put another in its place.
  auto *buffer = static_cast<uint8_t *>(av_malloc(kBufferSize));
  return AVIOContextPtr(avio_alloc_context(buffer, kBufferSize, write ? 1 : 0, file,
                                           write ? nullptr : memory_read,
                                           write ? memory_write : nullptr, memory_seek));
}

// Opens a demuxer on a file in memory; the format is probed when name is NULL.
AVFormatInputPtr open_memory_input(AVIOContext *io, const char *name, std::string *error) {
  AVFormatContext *raw = avformat_alloc_context();
  // Setting pb before opening makes FFmpeg use this context and not open a file. Closing the
  // demuxer then leaves io alone, so its owner must keep it alive until after that.
  raw->pb = io;
  const AVInputFormat *format = name ? av_find_input_format(name) : nullptr;
  // On failure this call frees the context it was given, so raw gets an owner only after success.
  const int ret = avformat_open_input(&raw, nullptr, format, nullptr);
  if (ret < 0) {
    *error = std::string("avformat_open_input (") + (name ? name : "probed") +
             "): " + av_error_text(ret);
    return nullptr;
  }
  return AVFormatInputPtr(raw);
}

}  // namespace

Bytes remux_record(AVCodecID codec, std::span<const uint8_t> stream, const char *muxer,
                   std::string *error) {
  // FFmpeg's raw Annex-B demuxers of H.264 and H.265 bear the codecs' names.
  const char *raw_demuxer = avcodec_get_name(codec);
  // The file, its I/O context and the demuxer are declared in this order so that they are
  // destroyed in reverse, each before what it points to.
  MemoryFile source{Bytes(stream.begin(), stream.end())};
  AVIOContextPtr source_io = memory_io(&source, false);
  auto input = open_memory_input(source_io.get(), raw_demuxer, error);
  if (!input) {
    return {};
  }
  // Finding the stream info is what gives a raw stream its extradata.
  int ret = avformat_find_stream_info(input.get(), nullptr);
  if (ret < 0 || input->nb_streams != 1) {
    *error = "avformat_find_stream_info: " + av_error_text(ret);
    return {};
  }

  // Declared outside the block below, so the stored bytes outlive the muxer and its I/O context,
  // both of which are gone before the file is read back.
  MemoryFile stored;
  {
    AVIOContextPtr stored_io = memory_io(&stored, true);
    AVFormatContext *raw = nullptr;
    ret = avformat_alloc_output_context2(&raw, nullptr, muxer, nullptr);
    AVFormatOutputPtr output(raw);
    if (ret < 0) {
      *error = std::string("avformat_alloc_output_context2 ") + muxer + ": " + av_error_text(ret);
      return {};
    }
    output->pb = stored_io.get();
    AVStream *out_stream = avformat_new_stream(output.get(), nullptr);
    avcodec_parameters_copy(out_stream->codecpar, input->streams[0]->codecpar);
    // A codec tag belongs to one container and may be refused by another; 0 lets the muxer choose
    // its own.
    out_stream->codecpar->codec_tag = 0;
    // Decoding order at a steady rate: the record does not depend on presentation times.
    const AVRational rate = {1, 25};
    // Only a proposal: avformat_write_header may replace it, which is why each packet is rescaled
    // below.
    out_stream->time_base = rate;
    if ((ret = avformat_write_header(output.get(), nullptr)) < 0) {
      *error = "avformat_write_header: " + av_error_text(ret);
      return {};
    }
    AVPacketPtr packet(av_packet_alloc());
    for (int64_t n = 0; av_read_frame(input.get(), packet.get()) >= 0; n++) {
      packet->stream_index = 0;
      // A raw stream need not carry usable timestamps, but muxers want a dts that increases.
      // Counting packets provides one, with a pts that is never below it.
      packet->pts = packet->dts = n;
      packet->duration = 1;
      packet->pos = -1;
      // Converts from frames to the muxer's ticks. If it chose milliseconds, packet 3 moves from 3
      // to 120.
      av_packet_rescale_ts(packet.get(), rate, out_stream->time_base);
      ret = av_interleaved_write_frame(output.get(), packet.get());
      av_packet_unref(packet.get());
      if (ret < 0) {
        *error = "av_interleaved_write_frame: " + av_error_text(ret);
        return {};
      }
    }
    // Writes out what is still buffered and completes the file. By default the mp4 muxer stores
    // its index, with the codec record in it, only at this point.
    if ((ret = av_write_trailer(output.get())) < 0) {
      *error = "av_write_trailer: " + av_error_text(ret);
      return {};
    }
  }

  // Muxing left the position wherever the last write ended, and a new I/O context starts reading
  // from there.
  stored.pos = 0;
  AVIOContextPtr stored_io = memory_io(&stored, false);
  // The format is probed because a muxer's name need not be the name of a demuxer.
  auto readback = open_memory_input(stored_io.get(), nullptr, error);
  if (!readback) {
    return {};
  }
  if (readback->nb_streams != 1) {
    *error = std::string(muxer) + " file read back with " + std::to_string(readback->nb_streams) +
             " streams";
    return {};
  }
  const AVCodecParameters *par = readback->streams[0]->codecpar;
  if (par->extradata_size <= 0) {
    *error = std::string(muxer) + " file read back without a codec record";
    return {};
  }
  // Copied here because the parameters are freed together with readback.
  return Bytes(par->extradata, par->extradata + par->extradata_size);
}

// Errors are returned in the stream's error field. The first stream of the file is taken to be the
// video.
Av1Stream read_av1_stream(const std::string &path) {
  Av1Stream stream;
  // Raw OBU files carry no signature that every prober knows; name their demuxers.
  const AVInputFormat *format = nullptr;
  // Must be tested first, since such a name also ends with ".obu". FFmpeg calls its Annex B
  // demuxer "av1" and its low-overhead one "obu"; other names leave the format to probing.
  if (path.ends_with("annexb.obu")) {
    format = av_find_input_format("av1");
  } else if (path.ends_with(".obu")) {
    format = av_find_input_format("obu");
  }
  AVFormatContext *raw = nullptr;
  int ret = avformat_open_input(&raw, path.c_str(), format, nullptr);
  if (ret < 0) {
    stream.error = "avformat_open_input: " + av_error_text(ret);
    return stream;
  }
  AVFormatInputPtr input(raw);
  if ((ret = avformat_find_stream_info(input.get(), nullptr)) < 0) {
    stream.error = "avformat_find_stream_info: " + av_error_text(ret);
    return stream;
  }
  const AVCodecParameters *par = input->streams[0]->codecpar;
  stream.extradata.assign(par->extradata, par->extradata + par->extradata_size);
  AVPacketPtr packet(av_packet_alloc());
  while (av_read_frame(input.get(), packet.get()) >= 0) {
    TemporalUnit unit;
    // A temporal unit in low-overhead form opens with its temporal delimiter; demuxers
    // that drop it get it back, as the service delivers it.
    unit.bytes.assign(packet->data, packet->data + packet->size);
    // Binding by reference keeps the array type, so sizeof and std::end cover the whole delimiter
    // and not a pointer.
    const auto &delimiter = bitstream::av1::kTemporalDelimiterObu;
    // The size is compared first so that memcmp never reads past a packet shorter than the
    // delimiter.
    if (unit.bytes.size() < sizeof delimiter ||
        memcmp(unit.bytes.data(), delimiter, sizeof delimiter) != 0) {
      unit.bytes.insert(unit.bytes.begin(), std::begin(delimiter), std::end(delimiter));
    }
    // Taken from the demuxer's flag; the OBUs themselves are not examined here.
    unit.key = (packet->flags & AV_PKT_FLAG_KEY) != 0;
    stream.units.push_back(std::move(unit));
    av_packet_unref(packet.get());
  }
  return stream;
}

}  // namespace ryx_test
