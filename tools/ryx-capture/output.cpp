// output.cpp: the capture's files, written with libavformat.
#include "output.h"

extern "C" {
#include <libavcodec/codec_desc.h>
#include <libavcodec/defs.h>
#include <libavutil/mathematics.h>
#include <libavutil/mem.h>
}

#include <gio/gio.h>
#include <glib/gstdio.h>

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/av_helpers.h"
#include "common/deleters.h"

namespace ryx_capture {
namespace {

using ryx_reader::av_error_text;

gboolean fail_av(GError **error, int code, const char *what, const std::string &file) {
  g_set_error(error, G_IO_ERROR, G_IO_ERROR_FAILED, "%s %s: %s", what, file.c_str(),
              av_error_text(code).c_str());
  return FALSE;
}

// A caps value as a number; the plug-in writes them in decimal.
bool caps_int(GHashTable *caps, const char *key, gint64 *value) {
  const char *text = static_cast<const char *>(g_hash_table_lookup(caps, key));
  if (text == nullptr) {
    return false;
  }
  char *end = nullptr;
  *value = g_ascii_strtoll(text, &end, 10);
  return end != text && *end == '\0';
}

struct PictureSize {
  int width = 0;
  int height = 0;
};

// The picture size that a codec record and the first packet under it describe, as FFmpeg's
// parser reads them (it needs the packet: H.264 and H.265 crop by what the slice's SPS
// says, AV1 gives the frame size in the frame header); zero when it finds none.
PictureSize picture_size(AVCodecID codec, const std::vector<uint8_t> &record,
                         const AVPacket *packet) {
  PictureSize size;
  ryx_reader::AVCodecParserContextPtr parser(av_parser_init(codec));
  ryx_reader::AVCodecContextPtr context(avcodec_alloc_context3(nullptr));
  if (parser == nullptr || context == nullptr || packet->data == nullptr) {
    return size;
  }
  context->extradata = ryx_reader::av_padded_copy(record);
  if (context->extradata == nullptr) {
    return size;
  }
  context->extradata_size = static_cast<int>(record.size());
  parser->flags |= PARSER_FLAG_COMPLETE_FRAMES;
  uint8_t *out = nullptr;
  int out_size = 0;
  // The packet's data is padded, as parsers and decoders require.
  av_parser_parse2(parser.get(), context.get(), &out, &out_size, packet->data, packet->size,
                   packet->pts, packet->dts, 0);
  size.width = parser->width;
  size.height = parser->height;
  return size;
}

}  // namespace

OutputWriter::OutputWriter(std::string path, bool segmented)
    : path_(std::move(path)), segmented_(segmented) {}

OutputWriter::~OutputWriter() {
  close_file();
}

std::string OutputWriter::file_name(unsigned index) const {
  // Without segments the first file has the name asked for; a new record numbers the rest.
  if (!segmented_ && index == 1) {
    return path_;
  }
  const size_t dot = path_.find_last_of('.');
  const size_t slash = path_.find_last_of('/');
  const bool has_ext = dot != std::string::npos && (slash == std::string::npos || dot > slash);
  const std::string stem = has_ext ? path_.substr(0, dot) : path_;
  const std::string ext = has_ext ? path_.substr(dot) : "";
  char number[16];
  g_snprintf(number, sizeof number, "-%04u", index);
  return stem + number + ext;
}

gboolean OutputWriter::open(GError **error) {
  return open_file(error);
}

gboolean OutputWriter::open_file(GError **error) {
  const std::string name = file_name(static_cast<unsigned>(files_.size() + 1));
  int ret = avformat_alloc_output_context2(&context_, nullptr, nullptr, name.c_str());
  if (ret < 0 || context_ == nullptr) {
    return fail_av(error, ret, "no muxer for", name);
  }
  ret = avio_open(&context_->pb, name.c_str(), AVIO_FLAG_WRITE);
  if (ret < 0) {
    avformat_free_context(context_);
    context_ = nullptr;
    return fail_av(error, ret, "cannot write", name);
  }
  files_.push_back(name);
  header_written_ = false;
  last_dts_ = INT64_MIN;
  whole_size_ = 0;
  return TRUE;
}

void OutputWriter::close_file() {
  if (context_ == nullptr) {
    return;
  }
  avio_closep(&context_->pb);
  avformat_free_context(context_);
  context_ = nullptr;
}

gboolean OutputWriter::read_caps(GHashTable *caps, GError **error) {
  if (caps == nullptr) {
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_FAILED, "the plug-in gave no caps table");
    return FALSE;
  }
  const char *codec = static_cast<const char *>(g_hash_table_lookup(caps, "codec"));
  const AVCodecDescriptor *descriptor = codec ? avcodec_descriptor_get_by_name(codec) : nullptr;
  if (descriptor == nullptr || descriptor->type != AVMEDIA_TYPE_VIDEO) {
    g_set_error(error, G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED,
                "the caps name no video codec FFmpeg knows: \"%s\"", codec ? codec : "");
    return FALSE;
  }
  gint64 width = 0, height = 0, num = 0, den = 0, extradata_size = 0;
  if (!caps_int(caps, "width", &width) || !caps_int(caps, "height", &height) || width <= 0 ||
      height <= 0 || width > G_MAXINT || height > G_MAXINT) {
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_FAILED, "the caps give no picture size");
    return FALSE;
  }
  caps_int(caps, "frameratenum", &num);
  caps_int(caps, "framerateden", &den);
  if (!caps_int(caps, "extradatasize", &extradata_size) || extradata_size < 0 ||
      extradata_size > G_MAXINT - AV_INPUT_BUFFER_PADDING_SIZE) {
    extradata_size = 0;
  }
  const auto *extradata = static_cast<const uint8_t *>(g_hash_table_lookup(caps, "extradata"));
  // FFmpeg's MPEG-TS muxer writes other codecs as private data that no demuxer reads back
  // as video: refuse rather than leave an unplayable file.
  if (context_ != nullptr && strcmp(context_->oformat->name, "mpegts") == 0 &&
      descriptor->id != AV_CODEC_ID_H264 && descriptor->id != AV_CODEC_ID_HEVC) {
    g_set_error(error, G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED,
                "MPEG-TS output carries H.264 and H.265 only; write %s to .mp4 or .mkv",
                descriptor->name);
    return FALSE;
  }
  codec_id_ = descriptor->id;
  codec_ = descriptor->name;
  width_ = static_cast<int>(width);
  height_ = static_cast<int>(height);
  // The caps print unsigned values as signed; a rate that does not fit stays unknown.
  frame_rate_ = num > 0 && den > 0 ? AVRational{static_cast<int>(num), static_cast<int>(den)}
                                   : AVRational{0, 1};
  extradata_.assign(extradata ? extradata : nullptr,
                    extradata ? extradata + extradata_size : nullptr);
  stream_width_ = width_;
  stream_height_ = height_;
  have_caps_ = true;
  return TRUE;
}

gboolean OutputWriter::take_new_record(const AVPacket *packet, GError **error) {
  size_t size = 0;
  const uint8_t *record = av_packet_get_side_data(packet, AV_PKT_DATA_NEW_EXTRADATA, &size);
  if (record == nullptr || size == 0 || size > size_t(G_MAXINT - AV_INPUT_BUFFER_PADDING_SIZE) ||
      (size == extradata_.size() && memcmp(record, extradata_.data(), size) == 0)) {
    return TRUE;
  }
  // A file that holds nothing yet simply starts with the new record.
  if (header_written_) {
    if (!finish(error) || !open_file(error)) {
      return FALSE;
    }
    configuration_changed_ = true;
  }
  extradata_.assign(record, record + size);
  const PictureSize picture = picture_size(codec_id_, extradata_, packet);
  stream_width_ = picture.width > 0 ? picture.width : stream_width_;
  stream_height_ = picture.height > 0 ? picture.height : stream_height_;
  return TRUE;
}

gboolean OutputWriter::write_header(GError **error) {
  const std::string &name = files_.back();
  AVStream *stream = avformat_new_stream(context_, nullptr);
  if (stream == nullptr) {
    return fail_av(error, AVERROR(ENOMEM), "cannot add the video stream to", name);
  }
  AVCodecParameters *par = stream->codecpar;
  par->codec_type = AVMEDIA_TYPE_VIDEO;
  par->codec_id = codec_id_;
  par->width = stream_width_;
  par->height = stream_height_;
  if (!extradata_.empty()) {
    par->extradata =
        static_cast<uint8_t *>(av_mallocz(extradata_.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (par->extradata == nullptr) {
      return fail_av(error, AVERROR(ENOMEM), "no memory for the codec record of", name);
    }
    memcpy(par->extradata, extradata_.data(), extradata_.size());
    par->extradata_size = static_cast<int>(extradata_.size());
  }
  stream->time_base = AVRational{1, 1000000};
  if (frame_rate_.num > 0) {
    stream->avg_frame_rate = frame_rate_;
    stream->r_frame_rate = frame_rate_;
  }
  // A file cut short by a kill, a crash or a full disk keeps what it had: MP4 is written
  // as fragments (one at each key frame, none longer than a second), each complete in
  // itself, instead of one index at the end; every player reads them. Matroska and
  // MPEG-TS survive a cut by their nature.
  AVDictionary *muxer_options = nullptr;
  if (strcmp(context_->oformat->name, "mp4") == 0) {
    av_dict_set(&muxer_options, "movflags", "frag_keyframe+empty_moov+default_base_moof", 0);
    av_dict_set(&muxer_options, "frag_duration", "1000000", 0);
  }
  // Whatever a muxer hands over goes to the file at once: bytes in the process's buffer
  // would be lost with it.
  context_->flush_packets = 1;
  int ret = avformat_write_header(context_, &muxer_options);
  av_dict_free(&muxer_options);
  if (ret >= 0) {
    avio_flush(context_->pb);
    ret = context_->pb->error;
  }
  if (ret < 0) {
    return fail_av(error, ret, "cannot start", name);
  }
  header_written_ = true;
  whole_size_ = avio_tell(context_->pb);
  return TRUE;
}

bool cut_file(const std::string &name, int64_t size) {
  // off_t has 64 bits on every target (_FILE_OFFSET_BITS), so a cut past 4 GiB stays there.
  static_assert(sizeof(off_t) == 8);
  return size > 0 && truncate(name.c_str(), static_cast<off_t>(size)) == 0;
}

bool OutputWriter::cut_to_whole_size(const std::string &name) const {
  // A device (such as /dev/full) has no size to cut and refuses, which changes nothing.
  return cut_file(name, whole_size_);
}

void OutputWriter::abandon_file() {
  const std::string name = files_.back();
  close_file();
  header_written_ = false;
  cut_to_whole_size(name);
}

gboolean OutputWriter::write(AVPacket *packet, GHashTable *caps, bool next_segment,
                             GError **error) {
  const ryx_reader::AVPacketPtr owner(packet);
  configuration_changed_ = false;
  if (!have_caps_ && !read_caps(caps, error)) {
    return FALSE;
  }
  if (!take_new_record(packet, error)) {
    return FALSE;
  }
  if (next_segment && segmented_ && header_written_) {
    if (!finish(error) || !open_file(error)) {
      return FALSE;
    }
  }
  if (context_ == nullptr) {
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_CLOSED, "no output file is open");
    return FALSE;
  }
  if (!header_written_) {
    if (!write_header(error)) {
      return FALSE;
    }
    base_us_ = packet->dts != AV_NOPTS_VALUE ? packet->dts : packet->pts;
  }
  AVStream *stream = context_->streams[0];
  packet->stream_index = 0;
  if (packet->pts != AV_NOPTS_VALUE) {
    packet->pts -= base_us_;
  }
  if (packet->dts != AV_NOPTS_VALUE) {
    packet->dts -= base_us_;
  }
  av_packet_rescale_ts(packet, AVRational{1, 1000000}, stream->time_base);
  // Muxers refuse time going backwards, which a restarted stream may bring by a few
  // units: the packet keeps its place one tick after the previous one.
  if (packet->dts != AV_NOPTS_VALUE && last_dts_ != INT64_MIN && packet->dts <= last_dts_) {
    packet->dts = last_dts_ + 1;
    if (packet->pts != AV_NOPTS_VALUE && packet->pts < packet->dts) {
      packet->pts = packet->dts;
    }
  }
  if (packet->dts != AV_NOPTS_VALUE) {
    last_dts_ = packet->dts;
  }
  const int ret = av_interleaved_write_frame(context_, packet);
  if (ret < 0) {
    const std::string name = files_.back();
    abandon_file();
    return fail_av(error, ret, "cannot write to", name);
  }
  // Each write that succeeds is on disk and ends where a reader can stop: between
  // fragments, clusters or transport packets (muxers keep the part still being filled
  // in memory).
  whole_size_ = avio_tell(context_->pb);
  return TRUE;
}

gboolean OutputWriter::finish(GError **error) {
  if (context_ == nullptr) {
    return TRUE;
  }
  const std::string name = files_.back();
  if (!header_written_) {
    close_file();
    g_remove(name.c_str());
    files_.pop_back();
    return TRUE;
  }
  int ret = av_write_trailer(context_);
  const int close_ret = avio_closep(&context_->pb);
  avformat_free_context(context_);
  context_ = nullptr;
  header_written_ = false;
  if (ret >= 0) {
    ret = close_ret;
  }
  if (ret < 0) {
    cut_to_whole_size(name);
    return fail_av(error, ret, "cannot finish", name);
  }
  return TRUE;
}

}  // namespace ryx_capture
