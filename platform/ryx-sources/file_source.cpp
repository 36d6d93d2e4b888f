// file_source.cpp: the stand-in service's file source, which replays an encoded file one
// access unit per frame, as the device's encoder would have delivered it.
//
// libavformat's demuxers and FFmpeg's parsers split the file into access units (Annex-B
// H.264/H.265, AV1 in IVF, as a low-overhead OBU stream or in the Annex B length-delimited
// form, MJPEG, or any of these in a container such as MP4, Matroska, MPEG-TS or AVI),
// which are put into the form the service hands out where a file's differs (below), and
// the access-unit helper turns each into a service frame. The picture size, codec and
// frame rate come from the file, so a stream reports what it really carries, and each
// frame's timestamp is its presentation time, as a camera stamps a frame with the moment
// it was captured: its container's, or for a raw stream its place in display order at
// the frame rate.
#include <glib.h>
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavcodec/defs.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/mathematics.h>
#include <libavutil/mem.h>
}

#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "bitstream/annexb.h"
#include "bitstream/jpeg.h"
#include "bitstream/nal.h"
#include "bitstream/obu.h"
#include "common/av_codec_owners.h"
#include "common/av_format_owners.h"
#include "common/av_helpers.h"
#include "common/deleters.h"
#include "pipe_input.h"
#include "presentation_order.h"
#include "ryx-sim.h"
#include "source_codecs.h"
#include "source_thread.h"

namespace {

constexpr double kDefaultFramerate = 25.0;

using ryx_reader::av_error_text;
using ryx_reader::AVFormatInputPtr;
using ryx_reader::AVPacketPtr;
namespace jpeg = bitstream::jpeg;

// ---- AV1 temporal units --------------------------------------------------------------

namespace av1 = bitstream::av1;

// Splits a temporal unit into its OBUs; an OBU without obu_size runs to the end.
bool split_obus(std::span<const guint8> unit, std::vector<av1::Obu> &obus, GError **error) {
  for (gsize pos = 0; pos < unit.size();) {
    av1::ObuError obu_error;
    const std::optional<av1::Obu> obu = av1::read_obu(unit, pos, &obu_error);
    if (!obu) {
      const av1::ObuHeader header = av1::ObuHeader::parse(unit[pos]);
      if (obu_error == av1::ObuError::kForbiddenBit) {
        g_set_error(error, RYX_ERROR, RYX_ERROR_FAILED,
                    "OBU at byte %" G_GSIZE_FORMAT " has its forbidden bit set", pos);
      } else if (unit.size() - pos < header.size()) {
        g_set_error(error, RYX_ERROR, RYX_ERROR_FAILED, "OBU header cut short");
      } else {
        // obu_size must stay within the unit, or the OBU was cut off.
        g_set_error(error, RYX_ERROR, RYX_ERROR_FAILED, "OBU of type %u cut short",
                    unsigned{header.type});
      }
      return false;
    }
    obus.push_back(*obu);
    pos += obu->size;
  }
  return true;
}

gsize leb128_size(guint64 value) {
  gsize size = 1;
  while ((value >>= 7) != 0) {
    size++;
  }
  return size;
}

// Whether an OBU is written as the service writes it: with obu_size, in the fewest bytes.
// An encoder may pad the size field (leb128 allows up to 8 bytes for any value), or leave
// it out of the last OBU.
bool minimally_sized(const av1::Obu &obu) {
  return obu.header.has_size &&
         obu.size == obu.header.size() + leb128_size(obu.payload.size()) + obu.payload.size();
}

void append_obu(std::span<const guint8> unit, const av1::Obu &obu, std::vector<guint8> &out) {
  const std::span<const guint8> header = unit.subspan(obu.offset, obu.header.size());
  out.push_back(header[0] | 0x02);  // obu_has_size_field = 1
  out.insert(out.end(), header.begin() + 1, header.end());
  av1::append_leb128(&out, obu.payload.size());
  out.insert(out.end(), obu.payload.begin(), obu.payload.end());
}

// The service delivers each AV1 frame as one temporal unit in the low-overhead form: the
// two bytes 12 00 of the temporal delimiter first, then the sequence header when the unit
// has one (the client takes the stream's record from there, two bytes in), and every OBU
// with its obu_size in the fewest bytes. Demuxed units mostly are that already; the rest
// are rewritten into scratch: a missing delimiter inserted, every delimiter written as
// 12 00, a sequence header that came after other OBUs moved up to the front, size fields
// added or shortened. OBUs keep their bytes and, but for that sequence header, their order.
bool to_service_temporal_unit(std::span<const guint8> unit, std::vector<av1::Obu> &obus,
                              std::vector<guint8> &scratch, std::span<const guint8> &result,
                              GError **error) {
  obus.clear();
  if (!split_obus(unit, obus, error)) {
    return false;
  }
  constexpr gsize kNone = G_MAXSIZE;
  gsize sequence_header = kNone;
  bool has_frame = false;
  bool as_served = obus.front().header.type == av1::kTemporalDelimiter;
  for (gsize i = 0; i < obus.size(); i++) {
    const av1::Obu &obu = obus[i];
    switch (obu.header.type) {
      case av1::kTemporalDelimiter:
        if (!obu.payload.empty()) {
          g_set_error(error, RYX_ERROR, RYX_ERROR_FAILED,
                      "temporal delimiter with a payload of %" G_GSIZE_FORMAT " bytes",
                      obu.payload.size());
          return false;
        }
        // An extension byte or the reserved bit make it another delimiter than 12 00.
        as_served = as_served && obu.size == 2 && unit[obu.offset] == av1::kTemporalDelimiterObu[0];
        break;
      case av1::kSequenceHeader:
        // The one that configures the unit's frames comes before them.
        if (sequence_header == kNone && !has_frame) {
          sequence_header = i;
          as_served = as_served && i == 1;
        }
        break;
      case av1::kFrame:
      case av1::kFrameHeader:
        has_frame = true;
        break;
      default:
        break;
    }
    as_served = as_served && minimally_sized(obu);
  }
  if (!has_frame) {
    g_set_error(error, RYX_ERROR, RYX_ERROR_FAILED,
                "temporal unit without a frame (truncated file?)");
    return false;
  }
  if (as_served) {
    result = unit;
    return true;
  }
  scratch.clear();
  scratch.reserve(unit.size() + 2 + 8 * obus.size());
  scratch.insert(scratch.end(), std::begin(av1::kTemporalDelimiterObu),
                 std::end(av1::kTemporalDelimiterObu));
  if (sequence_header != kNone) {
    append_obu(unit, obus[sequence_header], scratch);
  }
  for (gsize i = 0; i < obus.size(); i++) {
    if (i == sequence_header) {
      continue;
    }
    if (obus[i].header.type == av1::kTemporalDelimiter) {
      // The first is already written; a later one, where a file packs two temporal units
      // into one of its frames, keeps its place.
      if (i > 0) {
        scratch.insert(scratch.end(), std::begin(av1::kTemporalDelimiterObu),
                       std::end(av1::kTemporalDelimiterObu));
      }
      continue;
    }
    append_obu(unit, obus[i], scratch);
  }
  result = scratch;
  return true;
}

// A JPEG picture ends with its EOI marker; without one the file was cut off. EOI cannot
// occur inside entropy-coded data (0xFF is stuffed there), so the last bytes tell.
bool jpeg_complete(std::span<const guint8> picture) {
  const gsize tail = MIN(picture.size(), gsize(64));
  for (gsize i = picture.size() - tail; i + 1 < picture.size(); i++) {
    if (picture[i] == jpeg::kMarkerPrefix && picture[i + 1] == jpeg::kEoi) {
      return true;
    }
  }
  return false;
}

// The coding of a JPEG file's first picture; nullptr when none is found.
const jpeg::SofCoding *jpeg_frame_header(const char *path) {
  FILE *file = fopen(path, "rb");
  if (file == nullptr) {
    return nullptr;
  }
  const jpeg::SofCoding *coding = jpeg::first_frame_header(file);
  fclose(file);
  return coding;
}

// ---- Demuxing ------------------------------------------------------------------------

// The raw demuxers of the codec table: their units come in decode order without
// timestamps (or, IVF's, with those of a stream that shows its frames in that order).
// Every other demuxer is a container (MP4, Matroska, MPEG-TS, AVI...) whose packets carry
// their presentation times.
bool raw_demuxer(const char *name) {
  return ryx_sim::is_source_demuxer(name);
}

// MP4, Matroska and some AVI files hold H.264 and H.265 as length-prefixed units with the
// parameter sets in an avcC or hvcC record; FFmpeg's filter writes them in Annex B, the
// parameter sets in front of each key frame, as the service delivers them.
const char *annex_b_filter(const AVCodecParameters *parameters) {
  const bool record = parameters->extradata_size > 0 && parameters->extradata[0] == 1;
  if (!record) {
    return nullptr;
  }
  return parameters->codec_id == AV_CODEC_ID_H264   ? "h264_mp4toannexb"
         : parameters->codec_id == AV_CODEC_ID_HEVC ? "hevc_mp4toannexb"
                                                    : nullptr;
}

// End of sequence and end of stream close the access unit in front of them, but FFmpeg's
// H.265 parser puts them at the start of the next one: an end of sequence at the end of a
// file's first part comes out in front of the second part's parameter sets. The bytes of
// such units at the start of an Annex-B access unit (0 when it begins otherwise).
gsize sequence_ends(std::span<const guint8> data, bool h264) {
  auto ends = [h264](guint8 header) {
    if (h264) {
      const guint8 type = bitstream::h264::nal_type(header);
      return type == bitstream::h264::kEndOfSequence || type == bitstream::h264::kEndOfStream;
    }
    const guint8 type = bitstream::h265::nal_type(header);
    return type == bitstream::h265::kEos || type == bitstream::h265::kEob;
  };
  gsize size = 0;
  // Only the first units' headers are read: the scan stops at the first other unit.
  for (gsize code = bitstream::find_start_code(data);
       code + 3 < data.size() && ends(data[code + 3]);) {
    code = bitstream::find_start_code(data, code + 3);
    size = code;
  }
  return size;
}

class Demuxer {
 public:
  // stopping() ends a wait for standard input.
  explicit Demuxer(std::function<bool()> stopping) : stopping_(std::move(stopping)) {}
  Demuxer(const Demuxer &) = delete;
  Demuxer &operator=(const Demuxer &) = delete;
  ~Demuxer() { close(); }

  bool open(const std::string &path, double fallback_rate, GError **error);
  // Opens the file opened before again, at its start.
  bool rewind(const std::string &path, GError **error);
  void close() {
    packet_.reset();
    ahead_.reset();
    g_clear_error(&ahead_error_);
    primed_ = false;
    units_read_ = 0;
    filter_.reset();
    filter_drained_ = false;
    context_.reset();
    pipe_.reset();
  }
  // The next access unit in the service's form, valid until the next call, with its
  // presentation time in time_base (AV_NOPTS_VALUE when the file gives none). FALSE at the
  // end of the file (error unset) and for a broken unit (error set).
  bool next(std::span<const guint8> &unit, gint64 &pts, GError **error);
  // The units read since the file was opened: the demuxer's packets of the video stream,
  // those that end a sequence and go to the unit before included, a cut one too.
  guint64 units_read() const { return units_read_; }
  // Reads on to the end of the file or the first packet FFmpeg cannot read, and gives
  // units_read() then: the whole file's units once a broken one stopped the replay.
  guint64 count_rest();

  // How the file is named in messages.
  const std::string &name() const { return name_; }

  RyxFormat format = RYX_FORMAT_H264;
  AVCodecID codec = AV_CODEC_ID_H264;
  guint32 width = 0;
  guint32 height = 0;
  AVRational rate = {0, 1};
  // A container's units may carry their presentation times (AVI's do not); a raw
  // stream's come in decode order without them.
  bool container = false;
  AVRational time_base = {1, 1000000};

 private:
  bool open_input(const std::string &path, AVRational fallback, bool &raw, GError **error);
  bool open_filter(GError **error);

  enum class Read { kUnit, kEnd, kError };
  // The next packet of the video stream, through the filter when there is one, checked for
  // a cut.
  Read read(AVPacket *packet, GError **error);
  Read read_packet(AVPacket *packet, GError **error);
  // H.264 and H.265 read one unit ahead, to move the units that end a sequence from the
  // start of the next unit to the end of the one they close.
  bool next_annex_b(std::span<const guint8> &unit, gint64 &pts, GError **error);
  void read_ahead();

  std::function<bool()> stopping_;
  std::string name_;
  std::unique_ptr<ryx_sim::PipeInput> pipe_;
  AVFormatInputPtr context_;
  ryx_reader::AVBSFContextPtr filter_;
  bool filter_drained_ = false;
  AVRational fallback_ = {0, 1};
  AVPacketPtr packet_;  // the unit handed out last
  int stream_ = -1;
  std::vector<av1::Obu> obus_;
  std::vector<guint8> scratch_;
  // The unit after packet_, what reading it gave, and where its own units begin: the
  // units before went to tail_, to be appended to packet_.
  AVPacketPtr ahead_;
  Read ahead_read_ = Read::kEnd;
  GError *ahead_error_ = nullptr;
  gsize ahead_skip_ = 0;
  std::vector<guint8> tail_;
  bool primed_ = false;
  guint64 units_read_ = 0;
};

bool Demuxer::open_input(const std::string &path, AVRational fallback, bool &raw, GError **error) {
  close();
  const bool from_pipe = ryx_sim::is_pipe(path);
  name_ = path == "-" ? "standard input" : path;
  const gchar *name = name_.c_str();
  // The mjpeg demuxer is chosen by content: the probe would pick image2 for a .jpg file,
  // which reads file names as patterns. A pipe's first bytes, read to tell, are gone from
  // it: they go to the demuxer first.
  const AVInputFormat *forced = nullptr;
  AVFormatContext *opened = nullptr;
  if (from_pipe) {
    pipe_ = std::make_unique<ryx_sim::PipeInput>(stopping_);
    if (!pipe_->open(path, name_, error)) {
      return false;
    }
    opened = avformat_alloc_context();
    if (opened == nullptr) {
      g_set_error(error, RYX_ERROR, RYX_ERROR_NO_MEMORY, "out of memory");
      return false;
    }
    opened->pb = pipe_->io();
    opened->flags |= AVFMT_FLAG_CUSTOM_IO;
    if (jpeg::is_jpeg(pipe_->head())) {
      forced = av_find_input_format(ryx_sim::kSourceJpeg.demuxers[0]);
    }
  } else if (FILE *file = fopen(name, "rb")) {
    guint8 magic[jpeg::kMagicSize] = {0};
    if (fread(magic, 1, sizeof(magic), file) == sizeof(magic) && jpeg::is_jpeg(magic)) {
      forced = av_find_input_format(ryx_sim::kSourceJpeg.demuxers[0]);
    }
    fclose(file);
  }
  // Only the raw demuxers know "framerate": the rate of a file that does not state one.
  gchar rate_text[32];
  g_snprintf(rate_text, sizeof(rate_text), "%d/%d", fallback.num, fallback.den);
  AVDictionary *options = nullptr;
  av_dict_set(&options, "framerate", rate_text, 0);
  int ret = avformat_open_input(&opened, from_pipe ? "" : name, forced, &options);
  context_.reset(opened);
  // A demuxer takes the options it knows out of the dictionary.
  raw = av_dict_get(options, "framerate", nullptr, 0) == nullptr;
  av_dict_free(&options);
  if (ret < 0) {
    const gint code = ret == AVERROR(ENOENT)       ? RYX_ERROR_NOT_FOUND
                      : ret == AVERROR_INVALIDDATA ? RYX_ERROR_NOT_SUPPORTED
                                                   : RYX_ERROR_IO;
    g_set_error(error, RYX_ERROR, code,
                code == RYX_ERROR_NOT_FOUND ? "%s: cannot open (%s)"
                                            : "%s: not a video file that can be replayed (%s)",
                name, av_error_text(ret).c_str());
    return false;
  }
  container = !raw_demuxer(context_->iformat->name);
  packet_.reset(av_packet_alloc());
  ahead_.reset(av_packet_alloc());
  if (packet_ == nullptr || ahead_ == nullptr) {
    g_set_error(error, RYX_ERROR, RYX_ERROR_NO_MEMORY, "out of memory");
    close();
    return false;
  }
  return true;
}

bool Demuxer::open_filter(GError **error) {
  const AVCodecParameters *parameters = context_->streams[stream_]->codecpar;
  const char *name = annex_b_filter(parameters);
  if (name == nullptr) {
    return true;
  }
  const AVBitStreamFilter *filter = av_bsf_get_by_name(name);
  AVBSFContext *made = nullptr;
  int ret = filter != nullptr ? av_bsf_alloc(filter, &made) : AVERROR_BSF_NOT_FOUND;
  filter_.reset(made);
  if (ret >= 0) {
    ret = avcodec_parameters_copy(filter_->par_in, parameters);
  }
  if (ret >= 0) {
    filter_->time_base_in = context_->streams[stream_]->time_base;
    ret = av_bsf_init(filter_.get());
  }
  if (ret < 0) {
    g_set_error(error, RYX_ERROR, RYX_ERROR_NOT_SUPPORTED,
                "%s: cannot turn its %s units into Annex B (%s: %s)", name_.c_str(),
                avcodec_get_name(parameters->codec_id), name, av_error_text(ret).c_str());
    filter_.reset();
    return false;
  }
  return true;
}

bool Demuxer::open(const std::string &path, double fallback_rate, GError **error) {
  const AVRational fallback = av_d2q(fallback_rate, 1001000);
  bool raw = false;
  if (!open_input(path, fallback, raw, error)) {
    return false;
  }
  const gchar *name = name_.c_str();
  int ret;
  if ((ret = avformat_find_stream_info(context_.get(), nullptr)) < 0 ||
      (stream_ = av_find_best_stream(context_.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0)) < 0) {
    g_set_error(error, RYX_ERROR, RYX_ERROR_NOT_SUPPORTED, "%s: no video stream found (%s)", name,
                av_error_text(ret < 0 ? ret : stream_).c_str());
    close();
    return false;
  }
  AVStream *stream = context_->streams[stream_];
  const ryx_sim::SourceCodec *row = ryx_sim::source_codec_of_id(stream->codecpar->codec_id);
  if (row == nullptr) {
    g_set_error(error, RYX_ERROR, RYX_ERROR_NOT_SUPPORTED,
                "%s: a %s file holding %s video, which the service does not deliver (it "
                "replays H.264, H.265, AV1 and MJPEG)",
                name, context_->iformat->name, avcodec_get_name(stream->codecpar->codec_id));
    close();
    return false;
  }
  format = row->format;
  codec = row->id;
  if (stream->codecpar->width <= 0 || stream->codecpar->height <= 0) {
    // FFmpeg's decoder gives the size, and gives none for a coding it lacks.
    const jpeg::SofCoding *coding =
        row == &ryx_sim::kSourceJpeg && !ryx_sim::is_pipe(path) ? jpeg_frame_header(name) : nullptr;
    if (coding != nullptr && !coding->ffmpeg_decodes) {
      g_set_error(error, RYX_ERROR, RYX_ERROR_NOT_SUPPORTED,
                  "%s: a JPEG picture coded with %s (SOF%d), which FFmpeg does not decode", name,
                  coding->process, coding->n());
    } else {
      g_set_error(error, RYX_ERROR, RYX_ERROR_NOT_SUPPORTED,
                  "%s: no picture size found (truncated file?)", name);
    }
    close();
    return false;
  }
  if (!open_filter(error)) {
    close();
    return false;
  }
  width = stream->codecpar->width;
  height = stream->codecpar->height;
  time_base = stream->time_base;
  rate = av_guess_frame_rate(context_.get(), stream, nullptr);
  // For a raw stream that states no rate FFmpeg 5.1 guesses the "framerate" option, but
  // FFmpeg 8 the raw demuxer's tick rate (1200000/1), which is no frame rate.
  if (rate.num <= 0 || rate.den <= 0 || (raw && av_cmp_q(rate, av_inv_q(stream->time_base)) == 0)) {
    rate = fallback;
  }
  fallback_ = fallback;
  return true;
}

bool Demuxer::rewind(const std::string &path, GError **error) {
  if (ryx_sim::is_pipe(path)) {
    g_set_error(error, RYX_ERROR, RYX_ERROR_NOT_SUPPORTED,
                "%s: a pipe cannot be replayed again (a loop needs a file)", name_.c_str());
    return false;
  }
  bool raw = false;
  const int stream = stream_;
  if (!open_input(path, fallback_, raw, error)) {
    return false;
  }
  // What the stream holds is known from the first pass: its units come out of the
  // demuxer without the probe, which decodes pictures (tens of milliseconds at 1080p).
  // FFmpeg 5.1's reader of AV1 Annex B streams keeps its last temporal unit back unless
  // probed, and gets the probe.
  int ret = 0;
  if (strcmp(context_->iformat->name, "av1") == 0) {
    ret = avformat_find_stream_info(context_.get(), nullptr);
  }
  if (ret < 0 || stream < 0 || unsigned(stream) >= context_->nb_streams) {
    g_set_error(error, RYX_ERROR, RYX_ERROR_NOT_SUPPORTED, "%s: no video stream found (%s)",
                path.c_str(), ret < 0 ? av_error_text(ret).c_str() : "the file changed");
    close();
    return false;
  }
  stream_ = stream;
  if (!open_filter(error)) {
    close();
    return false;
  }
  return true;
}

Demuxer::Read Demuxer::read_packet(AVPacket *packet, GError **error) {
  for (;;) {
    av_packet_unref(packet);
    if (filter_ != nullptr) {
      const int got = av_bsf_receive_packet(filter_.get(), packet);
      if (got == 0) {
        return Read::kUnit;
      }
      if (got == AVERROR_EOF) {
        return Read::kEnd;
      }
      if (got != AVERROR(EAGAIN)) {
        g_set_error(error, RYX_ERROR, RYX_ERROR_FAILED, "cannot turn the unit into Annex B (%s)",
                    av_error_text(got).c_str());
        return Read::kError;
      }
      if (filter_drained_) {
        return Read::kEnd;
      }
    }
    const int ret = av_read_frame(context_.get(), packet);
    if (ret == AVERROR_EOF && filter_ != nullptr) {
      filter_drained_ = true;
      av_bsf_send_packet(filter_.get(), nullptr);
      continue;
    }
    if (ret == AVERROR_EOF) {
      return Read::kEnd;
    }
    if (ret < 0) {
      g_set_error(error, RYX_ERROR, RYX_ERROR_IO, "read failed (%s)", av_error_text(ret).c_str());
      return Read::kError;
    }
    if (packet->stream_index != stream_ || packet->size <= 0) {
      continue;
    }
    units_read_++;
    if (filter_ == nullptr) {
      return Read::kUnit;
    }
    // A unit that the demuxer marks as cut goes on with its mark.
    const int sent = av_bsf_send_packet(filter_.get(), packet);
    if (sent < 0) {
      g_set_error(error, RYX_ERROR, RYX_ERROR_FAILED, "cannot turn the unit into Annex B (%s)",
                  av_error_text(sent).c_str());
      return Read::kError;
    }
  }
}

Demuxer::Read Demuxer::read(AVPacket *packet, GError **error) {
  const Read result = read_packet(packet, error);
  if (result != Read::kUnit) {
    return result;
  }
  // A demuxer marks a unit that the file ended in the middle of.
  if ((packet->flags & AV_PKT_FLAG_CORRUPT) != 0 ||
      (format == RYX_FORMAT_JPEG && !jpeg_complete({packet->data, gsize(packet->size)}))) {
    g_set_error(error, RYX_ERROR, RYX_ERROR_FAILED, "unit cut short (truncated file)");
    return Read::kError;
  }
  return Read::kUnit;
}

guint64 Demuxer::count_rest() {
  AVPacketPtr packet(av_packet_alloc());
  if (context_ == nullptr || packet == nullptr) {
    return units_read_;
  }
  while (av_read_frame(context_.get(), packet.get()) >= 0) {
    units_read_ += packet->stream_index == stream_ && packet->size > 0;
    av_packet_unref(packet.get());
  }
  return units_read_;
}

void Demuxer::read_ahead() {
  tail_.clear();
  ahead_skip_ = 0;
  for (;;) {
    ahead_read_ = read(ahead_.get(), &ahead_error_);
    if (ahead_read_ != Read::kUnit) {
      return;
    }
    const std::span<const guint8> data(ahead_->data, ahead_->size);
    const gsize ends = sequence_ends(data, format == RYX_FORMAT_H264);
    tail_.insert(tail_.end(), data.begin(), data.begin() + ends);
    // A unit of nothing else is no unit of its own.
    if (ends < data.size()) {
      ahead_skip_ = ends;
      return;
    }
  }
}

bool Demuxer::next_annex_b(std::span<const guint8> &unit, gint64 &pts, GError **error) {
  if (!primed_) {
    primed_ = true;
    read_ahead();
    tail_.clear();  // at the start of the file they end nothing
  }
  if (ahead_read_ != Read::kUnit) {
    if (ahead_read_ == Read::kError) {
      g_propagate_error(error, ahead_error_);
      ahead_error_ = nullptr;
      ahead_read_ = Read::kEnd;
    }
    return false;
  }
  std::swap(packet_, ahead_);
  const gsize skip = ahead_skip_;
  read_ahead();
  pts = packet_->pts;
  const std::span<const guint8> data =
      std::span<const guint8>(packet_->data, packet_->size).subspan(skip);
  if (tail_.empty()) {
    unit = data;
    return true;
  }
  scratch_.assign(data.begin(), data.end());
  scratch_.insert(scratch_.end(), tail_.begin(), tail_.end());
  unit = scratch_;
  return true;
}

bool Demuxer::next(std::span<const guint8> &unit, gint64 &pts, GError **error) {
  if (format == RYX_FORMAT_H264 || format == RYX_FORMAT_H265) {
    return next_annex_b(unit, pts, error);
  }
  if (read(packet_.get(), error) != Read::kUnit) {
    return false;
  }
  pts = packet_->pts;
  const std::span<const guint8> data(packet_->data, packet_->size);
  if (format == RYX_FORMAT_AV1) {
    return to_service_temporal_unit(data, obus_, scratch_, unit, error);
  }
  unit = data;
  return true;
}

// ---- The source ----------------------------------------------------------------------

// A unit read ahead, as a frame, until its place in display order is known.
struct Ahead {
  RyxFrame *frame = nullptr;    // owned
  gint64 pts = AV_NOPTS_VALUE;  // a container's, in the demuxer's time base
  gint64 pass_base = 0;         // where the file's pass of the unit begins, the same way
};

struct FileSource {
  FileSource() : demuxer([this] { return thread.stopping(); }) {}
  ~FileSource() {
    for (const Ahead &ahead : window) {
      g_object_unref(ahead.frame);
    }
    g_free(failure);
  }

  RyxStream *stream = nullptr;         // borrowed: stop comes before the stream goes
  RyxSimFileConfig *config = nullptr;  // the client's, told the file's units at the end
  std::string path;
  gboolean loop = FALSE;
  gboolean fast = FALSE;
  gboolean repeat_first = FALSE;
  guint64 max_frames = 0;
  double fallback_rate = kDefaultFramerate;
  ryx_sim::SourceThread thread;
  Demuxer demuxer;
  std::optional<ryx_sim::PresentationOrder> order;
  std::deque<Ahead> window;
  gint64 base_monotonic = 0;
  gint64 base_real = 0;
  guint64 frames = 0;  // handed out so far, loops included
  guint64 built = 0;   // read into frames so far, loops included
  guint64 built_this_pass = 0;
  bool at_end = false;             // nothing more to read: the end (of every loop), or a failure
  gchar *failure = nullptr;        // what to tell the client once the window is empty
  std::vector<guint8> first_unit;  // kept for repeat_first
  bool repeated = false;
  std::optional<guint64> file_units;  // known at the end of the first pass, or its failure
  // Whether the units come with their presentation times, as the file's first does; and
  // then the first unit's, the largest of the pass, where the pass begins.
  bool timed = false;
  gint64 first_pts = AV_NOPTS_VALUE;
  gint64 last_pts = AV_NOPTS_VALUE;
  gint64 max_pts = AV_NOPTS_VALUE;
  gint64 pass_base = 0;
};

// One frame's time in the demuxer's time base, at least one tick.
gint64 frame_ticks(const Demuxer &demuxer) {
  return MAX(av_rescale_q(1, av_inv_q(demuxer.rate), demuxer.time_base), gint64(1));
}

// A container's next pass begins one frame after the latest time of the one before.
void begin_pass(FileSource *source) {
  if (source->max_pts != AV_NOPTS_VALUE) {
    source->pass_base += source->max_pts - source->first_pts + frame_ticks(source->demuxer);
  }
  source->max_pts = AV_NOPTS_VALUE;
}

// Reads the next unit of the file (starting the file again at its end when looping) into
// the window; at its end or on a unit that cannot be replayed, sets at_end (and failure).
void read_unit(FileSource *source) {
  Demuxer &demuxer = source->demuxer;
  g_autoptr(GError) error = nullptr;
  std::span<const guint8> unit;
  gint64 pts = AV_NOPTS_VALUE;
  bool new_pass = false;
  bool have_unit = demuxer.next(unit, pts, &error);
  while (!have_unit && error == nullptr) {
    // The end of the file.
    if (!source->file_units) {
      source->file_units = demuxer.units_read();
    }
    // A file without a single unit would loop without end.
    if (!source->loop || source->built_this_pass == 0 || !demuxer.rewind(source->path, &error)) {
      break;
    }
    source->built_this_pass = 0;
    begin_pass(source);
    new_pass = true;
    have_unit = demuxer.next(unit, pts, &error);
  }
  RyxFrame *frame = nullptr;
  if (have_unit) {
    frame = ryx_sim_frame_new_from_access_unit(demuxer.format, unit.data(), unit.size(), 0, &error);
  }
  if (error != nullptr) {
    if (!source->file_units) {
      source->file_units = demuxer.count_rest();
    }
    source->failure = g_strdup_printf("file source: %s: frame %" G_GUINT64_FORMAT ": %s",
                                      demuxer.name().c_str(), source->built, error->message);
    source->at_end = true;
    return;
  }
  if (!have_unit) {
    source->at_end = true;
    return;
  }
  if (source->repeat_first && source->built == 0) {
    source->first_unit.assign(unit.begin(), unit.end());
  }
  if (source->built == 0) {
    source->timed = demuxer.container && pts != AV_NOPTS_VALUE;
  }
  if (source->timed) {
    // A unit without a time of its own comes a frame after the one before.
    if (pts == AV_NOPTS_VALUE) {
      pts = source->last_pts != AV_NOPTS_VALUE ? source->last_pts + frame_ticks(demuxer) : 0;
    }
    if (source->first_pts == AV_NOPTS_VALUE) {
      source->first_pts = pts;
    }
    source->last_pts = pts;
    source->max_pts = source->max_pts == AV_NOPTS_VALUE ? pts : MAX(source->max_pts, pts);
  }
  source->order->add(unit, new_pass);
  source->window.push_back(Ahead{frame, pts, source->pass_base});
  source->built++;
  source->built_this_pass++;
}

// The file's first unit once more, as the first of a pass after the last.
bool repeat_first_unit(FileSource *source) {
  g_autoptr(GError) error = nullptr;
  RyxFrame *frame = ryx_sim_frame_new_from_access_unit(
      source->demuxer.format, source->first_unit.data(), source->first_unit.size(), 0, &error);
  if (frame == nullptr) {
    return false;
  }
  begin_pass(source);
  source->order->add(source->first_unit, true);
  source->window.push_back(Ahead{frame, source->first_pts, source->pass_base});
  return true;
}

// The next frame of the replay, with its timestamps: the unit's presentation time, from
// its container or from its place in display order at the file's frame rate, so that
// fast and paced replays of a file carry the same ones. `due` is when a camera would
// deliver it, from the start: frames come in decode order at the frame rate. FALSE at the
// end (the file's, or the frame limit's) and for a unit that cannot be replayed, with
// `failure` set to what to tell the client once every frame before it was handed out.
bool build_frame(FileSource *source, RyxFrame **frame, gint64 *due, gchar **failure) {
  if (source->max_frames != 0 && source->frames == source->max_frames) {
    return false;
  }
  while (!source->at_end && !source->order->ready(false)) {
    read_unit(source);
  }
  if (source->window.empty()) {
    if (source->failure != nullptr) {
      *failure = source->failure;
      source->failure = nullptr;
      return false;
    }
    if (!source->repeat_first || source->loop || source->frames == 0 || source->repeated) {
      return false;
    }
    source->repeated = true;
    if (!repeat_first_unit(source)) {
      return false;
    }
  }
  const Demuxer &demuxer = source->demuxer;
  const Ahead next = source->window.front();
  source->window.pop_front();
  const guint64 index = source->order->take();
  const AVRational us = {1, 1000000};
  const gint64 offset = source->timed ? av_rescale_q(next.pts - source->first_pts + next.pass_base,
                                                     demuxer.time_base, us)
                                      : av_rescale_q(gint64(index), av_inv_q(demuxer.rate), us);
  *due = av_rescale_q(gint64(source->frames), av_inv_q(demuxer.rate), us);
  *frame = next.frame;
  ryx_sim_frame_set_timestamps(*frame, source->base_monotonic + offset, source->base_real + offset);
  source->frames++;
  return true;
}

// Whether the client has taken and handed back every frame. The queue is read first:
// once it is empty only the source fills it, so the client can hand buffers back but take
// none until the next push. Read the other way round, a frame taken between the two reads
// would be counted nowhere.
bool pool_drained(RyxStream *stream) {
  return ryx_sim_stream_frames_queued(stream) == 0 && ryx_sim_stream_buffers_held(stream) == 0;
}

// A paced replay pushes each frame when it is due, as a camera would.
bool replay_paced(FileSource *source, gchar **failure) {
  RyxFrame *frame = nullptr;
  gint64 due = 0;
  while (build_frame(source, &frame, &due, failure)) {
    if (!source->thread.sleep_until(source->base_monotonic + due)) {
      g_object_unref(frame);
      return false;
    }
    ryx_sim_stream_push_frame(source->stream, frame);
  }
  return true;
}

// A fast replay never loses a frame to a full pool: it pushes only while the pool has
// room, which the client can only enlarge. Once the pool is full it builds a pool's worth
// of frames ahead and waits until the client has drained the pool, woken by the stream's
// watch only then, and pushes them in one go: the client takes a pool's worth in a row
// while the source builds the next ones, and each thread sleeps and wakes once a pool
// instead of once a frame (each wake costs more than a small frame's whole way through).
bool replay_fast(FileSource *source, gchar **failure) {
  std::deque<RyxFrame *> ready;
  const gsize ahead = MAX(ryx_sim_stream_pool_room(source->stream), 1u);
  bool more = true;
  bool stopped = false;
  while (!(stopped = source->thread.stopping())) {
    if (!ready.empty() && ryx_sim_stream_pool_room(source->stream) > 0) {
      ryx_sim_stream_push_frame(source->stream, ready.front());
      ready.pop_front();
      continue;
    }
    RyxFrame *frame = nullptr;
    gint64 due = 0;
    if (more && ready.size() < ahead) {
      more = build_frame(source, &frame, &due, failure);
      if (more) {
        ready.push_back(frame);
      }
      continue;
    }
    if (ready.empty()) {
      break;
    }
    if (!source->thread.wait([source] { return pool_drained(source->stream); })) {
      stopped = true;
      break;
    }
  }
  for (RyxFrame *frame : ready) {
    g_object_unref(frame);
  }
  return !stopped;
}

// Ends the stream once the replay is over; with a failure the client's next take fails
// with it, naming the file. A hang-up ends the event fd at once, which a client takes for
// the end of the stream, frames still queued or not: it comes once the client has drained
// the pool.
void replay(FileSource *source) {
  g_autofree gchar *failure = nullptr;
  bool over = source->fast ? replay_fast(source, &failure) : replay_paced(source, &failure);
  over = over && source->thread.wait([source] { return pool_drained(source->stream); });
  if (over) {
    if (source->file_units) {
      __atomic_store_n(&source->config->units, *source->file_units, __ATOMIC_RELEASE);
    }
    if (failure != nullptr) {
      g_warning("%s", failure);
      ryx_sim_stream_push_error(source->stream, RYX_ERROR_FAILED, failure);
    }
    ryx_sim_stream_hang_up(source->stream);
  }
}

gpointer file_start(RyxStream *stream, RyxMap *settings, RyxMap *info, gpointer config,
                    GError **error) {
  auto *file_config = static_cast<RyxSimFileConfig *>(config);
  if (file_config == nullptr || file_config->path == nullptr) {
    g_set_error(error, RYX_ERROR, RYX_ERROR_INVALID_ARGUMENT, "file source without a file");
    return nullptr;
  }
  auto *source = new FileSource;
  source->stream = stream;
  source->config = file_config;
  source->path = file_config->path;
  source->loop = file_config->loop;
  source->fast = file_config->fast;
  source->repeat_first = file_config->repeat_first;
  source->max_frames = file_config->max_frames;
  if (file_config->framerate > 0) {
    source->fallback_rate = file_config->framerate;
  }
  if (!source->demuxer.open(source->path, source->fallback_rate, error)) {
    delete source;
    return nullptr;
  }
  const Demuxer &demuxer = source->demuxer;
  source->order.emplace(demuxer.codec);
  ryx_map_set_uint32(settings, "format", demuxer.format);
  if (demuxer.rate.den == 1) {
    ryx_map_set_uint32(settings, "framerate", guint32(demuxer.rate.num));
  } else {
    ryx_map_set_double(settings, "framerate", av_q2d(demuxer.rate));
  }
  ryx_map_set_uint32(settings, "width", demuxer.width);
  ryx_map_set_uint32(settings, "height", demuxer.height);
  ryx_map_set_uint32(info, "width", demuxer.width);
  ryx_map_set_uint32(info, "height", demuxer.height);
  source->base_monotonic = g_get_monotonic_time();
  source->base_real = g_get_real_time();
  // The replay waits for a drained pool (fast ones whenever the pool is full, all of them
  // before the end): only that wakes it.
  ryx_sim_stream_set_client_watch(
      stream,
      [](gpointer data) {
        auto *watched = static_cast<FileSource *>(data);
        if (pool_drained(watched->stream)) {
          watched->thread.wake();
        }
      },
      source);
  if (!source->thread.start(
          "ryx-file-source", [source] { replay(source); }, [source] { delete source; }, error)) {
    ryx_sim_stream_set_client_watch(stream, nullptr, nullptr);
    delete source;
    return nullptr;
  }
  return source;
}

// Also from the replay thread, when a push there drops the stream's last reference.
void file_stop(gpointer state) {
  static_cast<FileSource *>(state)->thread.stop();
}

constexpr RyxSimSourceClass kFileSource = {
    .start = file_start,
    .force_key_frame = nullptr,  // a file has its key frames where they are
    .play = nullptr,
    .stop = file_stop,
};

}  // namespace

extern "C" const RyxSimSourceClass *ryx_sim_file_source(void) {
  return &kFileSource;
}
