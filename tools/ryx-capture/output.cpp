// output.cpp: the capture's files, written with libavformat.
#include "output.h"

#include <sys/stat.h>

extern "C" {
#include <libavcodec/codec_desc.h>
#include <libavcodec/defs.h>
#include <libavutil/mathematics.h>
#include <libavutil/mem.h>
}

#include <gio/gio.h>
#include <glib/gstdio.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/av_codec_owners.h"
#include "common/av_helpers.h"
#include "common/deleters.h"
#include "output_names.h"
#include "reorder_depth.h"

namespace ryx_capture {
namespace {

using ryx_reader::av_error_text;

gboolean fail_av(GError **error, int code, const char *what, const std::string &file) {
  g_set_error(error, G_IO_ERROR, G_IO_ERROR_FAILED, "%s %s: %s", what, display_name(file).c_str(),
              av_error_text(code).c_str());
  return FALSE;
}

constexpr AVRational kMicroseconds = {1, 1000000};

bool is_regular_file(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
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

OutputWriter::OutputWriter(std::string path, std::string muxer, bool segmented, bool overwrite)
    : path_(std::move(path)),
      muxer_(std::move(muxer)),
      segmented_(segmented),
      overwrite_(overwrite) {}

OutputWriter::~OutputWriter() {
  close_file();
}

std::string OutputWriter::file_name(unsigned index) const {
  if (path_ == kStandardOutput) {
    return path_;
  }
  // Without segments the first file has the name asked for; a new record numbers the rest.
  if (!segmented_ && index == 1) {
    return path_;
  }
  std::string stem, ext;
  split_output_name(path_, &stem, &ext);
  char number[16];
  g_snprintf(number, sizeof number, "-%04u", index);
  return stem + number + ext;
}

gboolean OutputWriter::check(GError **error) const {
  if (path_ == kStandardOutput) {
    return TRUE;
  }
  const std::string name = file_name(1);
  struct stat st;
  if (stat(name.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      g_set_error(error, G_IO_ERROR, G_IO_ERROR_IS_DIRECTORY, "cannot write %s: it is a folder",
                  name.c_str());
      return FALSE;
    }
    if (access(name.c_str(), W_OK) != 0) {
      g_set_error(error, G_IO_ERROR, g_io_error_from_errno(errno), "cannot write %s: %s",
                  name.c_str(), g_strerror(errno));
      return FALSE;
    }
    return TRUE;
  }
  g_autofree gchar *folder = g_path_get_dirname(name.c_str());
  const bool is_folder = stat(folder, &st) == 0 && S_ISDIR(st.st_mode);
  const int code = is_folder && access(folder, W_OK | X_OK) != 0 ? errno : 0;
  if (!is_folder) {
    g_set_error(error, G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "cannot write %s: no folder %s",
                name.c_str(), folder);
  } else if (code != 0) {
    g_set_error(error, G_IO_ERROR, g_io_error_from_errno(code), "cannot write %s: %s", name.c_str(),
                g_strerror(code));
  }
  return is_folder && code == 0;
}

std::vector<std::string> OutputWriter::existing_files() const {
  std::vector<std::string> existing;
  if (path_ == kStandardOutput) {
    return existing;
  }
  if (is_regular_file(file_name(1))) {
    existing.push_back(file_name(1));
  }
  // Segments surely take numbered names; a capture into one file takes them only if its
  // codec record changes, and is stopped there if the name is taken and not to be
  // replaced.
  if (!segmented_) {
    return existing;
  }
  std::string stem, ext;
  split_output_name(path_, &stem, &ext);
  g_autofree gchar *folder = g_path_get_dirname(path_.c_str());
  g_autofree gchar *base = g_path_get_basename(stem.c_str());
  const std::string prefix = std::string(base) + "-";
  const bool in_folder = path_.find('/') != std::string::npos;
  g_autoptr(GDir) dir = g_dir_open(folder, 0, nullptr);
  std::vector<std::string> numbered;
  for (const gchar *entry = dir ? g_dir_read_name(dir) : nullptr; entry != nullptr;
       entry = g_dir_read_name(dir)) {
    const std::string name = entry;
    if (!g_str_has_prefix(entry, prefix.c_str()) || !g_str_has_suffix(entry, ext.c_str()) ||
        name.size() < prefix.size() + 4 + ext.size()) {
      continue;
    }
    const std::string digits = name.substr(prefix.size(), name.size() - prefix.size() - ext.size());
    if (digits.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    const std::string path = in_folder ? std::string(folder) + "/" + name : name;
    if (path != file_name(1) && is_regular_file(path)) {
      numbered.push_back(path);
    }
  }
  std::sort(numbered.begin(), numbered.end());
  existing.insert(existing.end(), numbered.begin(), numbered.end());
  return existing;
}

int64_t OutputWriter::frame_duration_us() const {
  if (frame_rate_.num <= 0 || frame_rate_.den <= 0) {
    return 1;
  }
  return std::max<int64_t>(av_rescale_q(1, av_inv_q(frame_rate_), kMicroseconds), 1);
}

gboolean OutputWriter::open_file(GError **error) {
  const std::string name = file_name(static_cast<unsigned>(files_.size() + 1));
  sink_ = std::make_unique<OutputSink>(name, overwrite_);
  if (sink_->io() == nullptr) {
    sink_.reset();
    return fail_av(error, AVERROR(ENOMEM), "cannot write", name);
  }
  const int ret = avformat_alloc_output_context2(&context_, nullptr, muxer_.c_str(), nullptr);
  if (ret < 0 || context_ == nullptr) {
    sink_.reset();
    return fail_av(error, ret, "no muxer for", name);
  }
  context_->pb = sink_->io();
  context_->flags |= AVFMT_FLAG_CUSTOM_IO;
  header_written_ = false;
  whole_size_ = 0;
  header_size_ = 0;
  return TRUE;
}

void OutputWriter::close_file() {
  if (context_ != nullptr) {
    avformat_free_context(context_);
    context_ = nullptr;
  }
  sink_.reset();
  header_written_ = false;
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
  if (muxer_ == "mpegts" && descriptor->id != AV_CODEC_ID_H264 &&
      descriptor->id != AV_CODEC_ID_HEVC) {
    g_set_error(error, G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED,
                "MPEG-TS output carries H.264 and H.265 only; write %s to MP4 or Matroska",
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
  // Into a pipe the next file follows in the same stream, which an MPEG-TS reader goes
  // on through; a Matroska or MP4 reader would decode the rest with the first record.
  if (header_written_ && path_ == kStandardOutput && muxer_ != "mpegts") {
    g_set_error(error, G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED,
                "the stream's codec configuration changed, which one %s stream on standard "
                "output cannot carry (an MPEG-TS stream can: -f mpegts; or write to a file)",
                muxer_.c_str());
    return FALSE;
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
  const std::string &name = sink_->path();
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
  stream->time_base = kMicroseconds;
  if (frame_rate_.num > 0) {
    stream->avg_frame_rate = frame_rate_;
    stream->r_frame_rate = frame_rate_;
  }
  // A file cut short by a kill, a crash or a full disk keeps what it had: MP4 is written
  // as fragments (one at each key frame, none longer than a second), each complete in
  // itself, behind an empty moov, instead of one index at the end; every player reads
  // them, from a pipe too. Matroska and MPEG-TS survive a cut by their nature.
  AVDictionary *muxer_options = nullptr;
  if (muxer_ == "mp4") {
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
  header_size_ = whole_size_ = avio_tell(context_->pb);
  reorder_depth_ = ryx_capture::reorder_depth(codec_id_, extradata_);
  return TRUE;
}

bool cut_file(const std::string &name, int64_t size) {
  // off_t has 64 bits on every target (_FILE_OFFSET_BITS), so a cut past 4 GiB stays there.
  static_assert(sizeof(off_t) == 8);
  return size > 0 && truncate(name.c_str(), static_cast<off_t>(size)) == 0;
}

void OutputWriter::drop_if_empty(const std::string &name, GError **error) {
  if (sink_ == nullptr || !sink_->made_regular_file() || whole_size_ > header_size_) {
    return;
  }
  // The file was ours from its first byte (created, or emptied as asked), and nothing of
  // the capture reached it: what is left is a header that plays nothing.
  g_remove(name.c_str());
  if (!files_.empty() && files_.back() == name) {
    files_.pop_back();
  }
  if (error != nullptr && *error != nullptr) {
    g_autofree gchar *message =
        g_strdup_printf("%s; removed %s, which held no frame", (*error)->message, name.c_str());
    g_free((*error)->message);
    (*error)->message = g_steal_pointer(&message);
  }
}

void OutputWriter::abandon_file() {
  const std::string name = sink_->path();
  avformat_free_context(context_);
  context_ = nullptr;
  header_written_ = false;
  sink_->close();
  if (sink_->made_regular_file()) {
    // A device (such as /dev/full) has no size to cut and refuses, which changes nothing.
    cut_file(name, whole_size_);
  }
}

gboolean OutputWriter::write(AVPacket *packet, GHashTable *caps, bool next_segment,
                             GError **error) {
  ryx_reader::AVPacketPtr owner(packet);
  configuration_changed_ = false;
  if (!have_caps_ && !read_caps(caps, error)) {
    return FALSE;
  }
  if (context_ == nullptr && files_.empty() && !open_file(error)) {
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
      close_file();
      return FALSE;
    }
    base_us_ = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
    decode_times_.emplace(reorder_depth_, frame_duration_us());
  }
  return write_packet(owner.release(), error);
}

gboolean OutputWriter::write_packet(AVPacket *packet, GError **error) {
  const ryx_reader::AVPacketPtr owner(packet);
  AVStream *stream = context_->streams[0];
  packet->stream_index = 0;
  int64_t pts = (packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts) - base_us_;
  packet->dts = decode_times_->next(&pts);
  packet->pts = pts;
  // The plug-in's duration runs to the next packet in decode order, which is no duration
  // in display order once frames are reordered; the frame rate's is.
  if (frame_rate_.num > 0) {
    packet->duration = frame_duration_us();
  }
  av_packet_rescale_ts(packet, kMicroseconds, stream->time_base);
  const std::string name = sink_->path();
  const int ret = av_interleaved_write_frame(context_, packet);
  if (ret < 0 && !sink_->committed()) {
    // Refused before anything reached the disk: there is no file to keep or remove.
    close_file();
    g_set_error(error, G_IO_ERROR, G_IO_ERROR_FAILED,
                "the %s muxer refuses the stream's first packet for %s (%s); nothing was written",
                muxer_.c_str(), display_name(name).c_str(), av_error_text(ret).c_str());
    return FALSE;
  }
  if (ret < 0) {
    abandon_file();
    fail_av(error, ret, "cannot write to", name);
    drop_if_empty(name, error);
    sink_.reset();
    return FALSE;
  }
  if (!sink_->committed()) {
    if (!sink_->commit(error)) {
      abandon_file();
      drop_if_empty(name, error);
      sink_.reset();
      return FALSE;
    }
    files_.push_back(name);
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
  if (!header_written_ || !sink_->committed()) {
    // Nothing of this file reached the disk.
    close_file();
    return TRUE;
  }
  const std::string name = sink_->path();
  int ret = av_write_trailer(context_);
  if (ret >= 0) {
    whole_size_ = avio_tell(context_->pb);
  }
  const int close_ret = sink_->close();
  avformat_free_context(context_);
  context_ = nullptr;
  header_written_ = false;
  if (ret >= 0) {
    ret = close_ret;
  }
  if (ret < 0) {
    if (sink_->made_regular_file()) {
      cut_file(name, whole_size_);
    }
    fail_av(error, ret, "cannot finish", name);
    drop_if_empty(name, error);
    sink_.reset();
    return FALSE;
  }
  sink_.reset();
  return TRUE;
}

}  // namespace ryx_capture
