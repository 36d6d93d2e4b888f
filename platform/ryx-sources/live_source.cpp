// live_source.cpp: the live camera of the stand-in service.
//
// Each stream gets its own encoder and thread: the thread draws the moving test picture,
// encodes it with the stream's codec and pushes every access unit into the stream as the
// service would deliver it. Frames are due at the stream's frame rate on the monotonic
// clock; in real time the thread waits for that moment, and drops a frame that finds the
// pool full, as a camera does. Fast, it waits for neither the time nor the client: it
// waits only for a free buffer, and loses no frame. Either way the timestamps are the due
// times, so a file captured fast plays at the right speed.
#include "common/av_codec_owners.h"
#include "common/av_helpers.h"
#include "common/deleters.h"
#include "common/stream_framerate.h"
#include "live_picture.h"
#include "ryx-sim.h"
#include "source_codecs.h"
#include "source_thread.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/mathematics.h>
#include <libavutil/opt.h>
#include <libavutil/rational.h>
}

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace {

constexpr guint kDefaultGopLength = 32;
constexpr guint32 kDefaultWidth = 1920;
constexpr guint32 kDefaultHeight = 1080;
constexpr guint32 kDefaultFramerate = 30;
constexpr guint32 kMinSide = 64;
constexpr guint32 kMaxSide = 8192;
constexpr double kMaxFramerate = 240.0;

// "rc.mode" numbers of the service: 1 variable (quality), 2 capped, 3 average.
constexpr guint kRateControlVbr = 1;
constexpr guint kRateControlAbr = 3;

using ryx_reader::av_error_text;
using ryx_reader::AVCodecContextPtr;
using ryx_reader::AVFramePtr;
using ryx_reader::AVPacketPtr;

// What the stream's settings ask of the encoder.
struct EncoderParams {
  RyxFormat format;
  int width;
  int height;
  AVRational rate;
  guint gop_length;
  guint64 bitrate;         // bits per second; 0 for quality-based
  guint64 target_bitrate;  // average bit rate in "abr" mode
  guint rc_mode;
};

// SVT-AV1 behind FFmpeg 5.1 ignores a frame's picture type, so a key frame on request
// means starting the encoder afresh; its first frame is a key frame with the sequence
// header.
bool reopens_for_key_frame(RyxFormat format) {
  return format == RYX_FORMAT_AV1;
}

void set_rate_control(AVCodecContext *c, const EncoderParams &p) {
  if (p.bitrate == 0 || p.rc_mode == kRateControlVbr) {
    return;  // the encoder's own quality target
  }
  const int64_t bitrate = static_cast<int64_t>(std::min<guint64>(p.bitrate, INT32_MAX));
  if (p.format == RYX_FORMAT_AV1 || p.format == RYX_FORMAT_JPEG) {
    // SVT-AV1 in low-delay mode knows only constant bit rate; mjpeg only a target.
    c->bit_rate = bitrate;
    return;
  }
  if (p.rc_mode == kRateControlAbr) {
    c->bit_rate = p.target_bitrate ? std::min<int64_t>(p.target_bitrate, bitrate) : bitrate;
  }
  // "mbr", and a bit rate without a mode: quality-based under a one-second cap.
  c->rc_max_rate = bitrate;
  c->rc_buffer_size = static_cast<int>(bitrate);
}

AVCodecContextPtr open_encoder(const EncoderParams &p, GError **error) {
  // read_params accepts only the formats of the codec table.
  const char *name = ryx_sim::source_codec_of_format(p.format)->encoder;
  const AVCodec *codec = avcodec_find_encoder_by_name(name);
  if (codec == nullptr) {
    g_set_error(error, RYX_ERROR, RYX_ERROR_NOT_SUPPORTED,
                "live source: this FFmpeg has no %s encoder", name);
    return nullptr;
  }
  AVCodecContextPtr c(avcodec_alloc_context3(codec));
  if (!c) {
    g_set_error(error, RYX_ERROR, RYX_ERROR_NO_MEMORY, "live source: out of memory");
    return nullptr;
  }
  c->width = p.width;
  c->height = p.height;
  c->pix_fmt = AV_PIX_FMT_YUV420P;
  c->framerate = p.rate;
  c->time_base = av_inv_q(p.rate);
  c->gop_size = static_cast<int>(p.gop_length);
  c->keyint_min = static_cast<int>(p.gop_length);
  c->max_b_frames = 0;
  void *priv = c->priv_data;
  switch (p.format) {
    case RYX_FORMAT_H264:
      av_opt_set(priv, "preset", "veryfast", 0);
      av_opt_set(priv, "tune", "zerolatency", 0);
      av_opt_set_int(priv, "forced-idr", 1, 0);
      av_opt_set(priv, "x264-params", "scenecut=0:open-gop=0", 0);
      break;
    case RYX_FORMAT_H265:
      av_opt_set(priv, "preset", "ultrafast", 0);
      av_opt_set(priv, "tune", "zerolatency", 0);
      av_opt_set_int(priv, "forced-idr", 1, 0);
      av_opt_set(priv, "x265-params", "log-level=error:scenecut=0:open-gop=0:bframes=0", 0);
      break;
    case RYX_FORMAT_AV1:
      av_opt_set_int(priv, "preset", 12, 0);
      av_opt_set(priv, "svtav1-params", "pred-struct=1", 0);
      break;
    case RYX_FORMAT_JPEG:
      c->gop_size = 1;  // every picture stands alone
      c->keyint_min = 1;
      c->color_range = AVCOL_RANGE_JPEG;
      c->flags |= AV_CODEC_FLAG_QSCALE;
      c->global_quality = FF_QP2LAMBDA * 3;
      break;
  }
  set_rate_control(c.get(), p);
  if (p.format == RYX_FORMAT_JPEG && c->bit_rate > 0) {
    c->flags &= ~AV_CODEC_FLAG_QSCALE;
  }
  const int ret = avcodec_open2(c.get(), codec, nullptr);
  if (ret < 0) {
    g_set_error(error, RYX_ERROR, RYX_ERROR_NOT_SUPPORTED,
                "live source: %s rejected %dx%d at %d/%d fps: %s", name, p.width, p.height,
                p.rate.num, p.rate.den, av_error_text(ret).c_str());
    return nullptr;
  }
  return c;
}

// Reads the stream's settings into encoder parameters, completing the settings and
// info maps with what the source chose for keys that were not set.
bool read_params(RyxMap *settings, RyxMap *info, EncoderParams *p, GError **error) {
  if (!ryx_map_contains(settings, "format")) {
    ryx_map_set_uint32(settings, "format", RYX_FORMAT_H264);
  }
  const guint32 format = ryx_map_get_uint32(settings, "format", RYX_FORMAT_H264);
  if (ryx_sim::source_codec_of_format(format) == nullptr) {
    g_set_error(error, RYX_ERROR, RYX_ERROR_NOT_SUPPORTED, "live source: unknown format %u",
                format);
    return false;
  }
  p->format = static_cast<RyxFormat>(format);

  double rate = ryx_reader::stream_framerate(settings);
  // The camera's own rate when the client asks for none; the settings then say it.
  if (rate == 0.0) {
    rate = kDefaultFramerate;
    ryx_map_set_uint32(settings, "framerate", kDefaultFramerate);
  }
  if (!(rate > 0.0 && rate <= kMaxFramerate)) {
    g_set_error(error, RYX_ERROR, RYX_ERROR_INVALID_ARGUMENT,
                "live source: frame rate %g is outside (0, %g]", rate, kMaxFramerate);
    return false;
  }
  p->rate = av_d2q(rate, 1001000);

  guint32 width = ryx_map_get_uint32(info, "width", 0);
  guint32 height = ryx_map_get_uint32(info, "height", 0);
  if (width == 0 || height == 0) {
    width = ryx_map_get_uint32(settings, "width", kDefaultWidth);
    height = ryx_map_get_uint32(settings, "height", kDefaultHeight);
    ryx_map_set_uint32(info, "width", width);
    ryx_map_set_uint32(info, "height", height);
  }
  // 4:2:0 needs even sides; the AV1 and H.265 encoders need a few blocks each way.
  if (width % 2 || height % 2 || width < kMinSide || height < kMinSide || width > kMaxSide ||
      height > kMaxSide) {
    g_set_error(error, RYX_ERROR, RYX_ERROR_INVALID_ARGUMENT,
                "live source: picture size %ux%u is not even or outside %u to %u", width, height,
                kMinSide, kMaxSide);
    return false;
  }
  p->width = static_cast<int>(width);
  p->height = static_cast<int>(height);

  const char *gop_key = p->format == RYX_FORMAT_H264   ? "h264.gop_length"
                        : p->format == RYX_FORMAT_H265 ? "h265.gop_length"
                                                       : "av1.gop_length";
  p->gop_length = ryx_map_get_uint32(settings, gop_key, kDefaultGopLength);
  if (p->gop_length == 0 || p->gop_length > INT32_MAX) {
    p->gop_length = kDefaultGopLength;
  }
  p->bitrate = ryx_map_get_uint32(settings, "bitrate", 0);
  p->target_bitrate = ryx_map_get_uint32(settings, "abr.target_bitrate", 0);
  p->rc_mode = ryx_map_get_uint32(settings, "rc.mode", 0);
  if (p->rc_mode > kRateControlAbr) {
    g_set_error(error, RYX_ERROR, RYX_ERROR_INVALID_ARGUMENT,
                "live source: unknown rate control mode %u", p->rc_mode);
    return false;
  }
  return true;
}

class LiveSource {
 public:
  LiveSource(RyxStream *stream, RyxMap *settings, RyxSimLiveConfig *config,
             const EncoderParams &params, AVCodecContextPtr encoder, AVFramePtr picture,
             AVPacketPtr packet)
      : stream_(stream),
        settings_(settings),
        // The settings alone: other streams of the same configuration may be writing
        // their picture count into it now.
        config_(config ? RyxSimLiveConfig{config->fast, config->max_frames, 0}
                       : RyxSimLiveConfig{FALSE, 0, 0}),
        shared_config_(config),
        params_(params),
        encoder_(std::move(encoder)),
        picture_(std::move(picture)),
        packet_(std::move(packet)),
        mono_start_(g_get_monotonic_time()),
        wall_start_(g_get_real_time()) {}

  // FALSE with error set, and the source freed, when no thread can be had.
  bool start(GError **error) {
    if (config_.fast) {
      ryx_sim_stream_set_client_watch(stream_, on_client_moved, this);
    }
    if (!thread_.start(
            "ryx-live-source", [this] { run(); }, [this] { delete this; }, error)) {
      ryx_sim_stream_set_client_watch(stream_, nullptr, nullptr);
      delete this;
      return false;
    }
    return true;
  }

  void request_key_frame() { key_frame_requested_.store(true); }

  // Ends the thread and frees the source, also on the source's own thread (the stream
  // released from inside a push).
  void stop() { thread_.stop(); }

 private:
  // Drains the encoder before it goes: SVT-AV1 reports an error when closed without an
  // end of stream. What comes out has no stream to go to any more.
  ~LiveSource() {
    if (encoder_ && avcodec_send_frame(encoder_.get(), nullptr) == 0) {
      while (avcodec_receive_packet(encoder_.get(), packet_.get()) == 0) {
        av_packet_unref(packet_.get());
      }
    }
  }

  // Microseconds from the first frame to frame `index` at the stream's frame rate.
  int64_t offset_us(int64_t index) const {
    return av_rescale_q(index, av_inv_q(params_.rate), AVRational{1, 1000000});
  }

  bool stopping() const { return thread_.stopping(); }

  bool take_key_frame_request() { return key_frame_requested_.exchange(false); }

  void run() {
    for (uint64_t index = 0; config_.max_frames == 0 || index < config_.max_frames; index++) {
      const int64_t offset = offset_us(static_cast<int64_t>(index));
      if (!config_.fast ? !thread_.sleep_until(mono_start_ + offset) : stopping()) {
        return finish(false);
      }
      bool key = index == 0;
      if (segment_due(offset)) {
        segment_pts_ = static_cast<int64_t>(index);
        key = true;
      }
      if (take_key_frame_request()) {
        key = true;
      }
      if (shared_config_ != nullptr) {
        __atomic_store_n(&shared_config_->pictures, index + 1, __ATOMIC_RELEASE);
      }
      if (key && index > 0 && reopens_for_key_frame(params_.format) && !reopen()) {
        return finish(true);
      }
      if (!encode_picture(index, key)) {
        return finish(true);
      }
    }
    // The last frames still inside the encoder belong to the stream too.
    encode(nullptr);
    finish(true);
  }

  void finish(bool hang_up) {
    if (hang_up && !stopping()) {
      ryx_sim_stream_hang_up(stream_);
    }
  }

  bool reopen() {
    if (!encode(nullptr)) {
      return false;
    }
    g_autoptr(GError) error = nullptr;
    AVCodecContextPtr encoder = open_encoder(params_, &error);
    if (!encoder) {
      g_warning("%s", error->message);
      return false;
    }
    encoder_ = std::move(encoder);
    return true;
  }

  bool encode_picture(uint64_t index, bool key) {
    AVFrame *frame = picture_.get();
    const int ret = av_frame_make_writable(frame);
    if (ret < 0) {
      g_warning("live source: no picture buffer: %s", av_error_text(ret).c_str());
      return false;
    }
    ryx_sim::live_picture_draw({{frame->data[0], frame->data[1], frame->data[2]},
                                {frame->linesize[0], frame->linesize[1], frame->linesize[2]},
                                frame->width,
                                frame->height},
                               index);
    frame->pts = static_cast<int64_t>(index);
    frame->pict_type = key ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    return encode(frame);
  }

  // Sends a picture (or nullptr to drain) and pushes every packet that comes out.
  bool encode(const AVFrame *frame) {
    int ret = avcodec_send_frame(encoder_.get(), frame);
    if (ret < 0) {
      g_warning("live source: encoding failed: %s", av_error_text(ret).c_str());
      return false;
    }
    while ((ret = avcodec_receive_packet(encoder_.get(), packet_.get())) == 0) {
      const bool pushed = push(packet_.get());
      av_packet_unref(packet_.get());
      if (!pushed) {
        return false;
      }
    }
    if (ret != AVERROR(EAGAIN) && ret != AVERROR_EOF) {
      g_warning("live source: encoding failed: %s", av_error_text(ret).c_str());
      return false;
    }
    return true;
  }

  bool push(const AVPacket *packet) {
    // Once stopped, the stream may already be gone.
    if (stopping()) {
      return false;
    }
    g_autoptr(GError) error = nullptr;
    RyxFrame *frame = ryx_sim_frame_new_from_access_unit(
        params_.format, packet->data, static_cast<gsize>(packet->size), 0, &error);
    if (frame == nullptr) {
      g_warning("live source: encoder output is no access unit: %s", error->message);
      return false;
    }
    const int64_t offset = offset_us(packet->pts);
    ryx_sim_frame_set_timestamps(frame, mono_start_ + offset, wall_start_ + offset);
    if (segment_mark_pending_ != 0 && packet->pts == segment_pts_) {
      ryx_sim_frame_set_segment_start(frame, segment_mark_pending_);
      segment_mark_pending_ = 0;
      segment_bytes_ = 0;
    }
    segment_bytes_ += static_cast<guint64>(packet->size);
    // Fast, the camera waits for a free buffer and loses nothing; in real time a frame
    // the pool has no room for is dropped, as by a real camera (a FALSE result).
    if (config_.fast && !wait_for_room()) {
      g_object_unref(frame);
      return false;
    }
    ryx_sim_stream_push_frame(stream_, frame);
    return true;
  }

  // Until the pool has room for a frame, or the stream pre-buffers (which no pool
  // limits); FALSE when the source stops first. The client watch wakes the wait.
  bool wait_for_room() {
    return thread_.wait([this] {
      return ryx_sim_stream_pool_room(stream_) > 0 || ryx_sim_stream_is_buffering(stream_);
    });
  }

  // The client watch of a fast camera: a buffer taken or handed back may make room.
  static void on_client_moved(gpointer data) {
    auto *self = static_cast<LiveSource *>(data);
    if (ryx_sim_stream_pool_room(self->stream_) > 0) {
      self->thread_.wake();
    }
  }

  // Whether the frame at `offset` starts a new segment: the first frame once one of the
  // limits is reached, the duration in milliseconds (first value of "segment.duration")
  // or the size in bytes (first value of "segment.bytes"); 0 or absent is no limit.
  bool segment_due(int64_t offset) {
    guint32 duration_ms = 0, bytes = 0, unused1 = 0, unused2 = 0, unused3 = 0;
    ryx_map_get_quad32u(settings_, "segment.duration", &duration_ms, &unused1, &unused2, &unused3);
    ryx_map_get_quad32u(settings_, "segment.bytes", &bytes, &unused1, &unused2, &unused3);
    if (duration_ms == 0 && bytes == 0) {
      segment_started_ = false;
      return false;
    }
    if (!segment_started_) {
      // Limits that arrive mid-stream count from here; this frame opens no segment.
      segment_started_ = true;
      segment_start_us_ = offset;
      segment_bytes_ = 0;
      return false;
    }
    const bool long_enough =
        duration_ms != 0 && offset - segment_start_us_ >= static_cast<int64_t>(duration_ms) * 1000;
    const bool big_enough = bytes != 0 && segment_bytes_ >= bytes;
    if (!long_enough && !big_enough) {
      return false;
    }
    segment_start_us_ = offset;
    // Marks are non-zero and count the segments of this stream.
    segment_mark_pending_ = ++segment_count_;
    if (segment_mark_pending_ == 0) {
      segment_mark_pending_ = segment_count_ = 1;
    }
    return true;
  }

  RyxStream *const stream_;  // not referenced: the stream's end is what stops the source
  RyxMap *const settings_;
  const RyxSimLiveConfig config_;
  RyxSimLiveConfig *const shared_config_;  // the caller's, for what the source reports
  const EncoderParams params_;
  AVCodecContextPtr encoder_;
  AVFramePtr picture_;
  AVPacketPtr packet_;
  const gint64 mono_start_;
  const gint64 wall_start_;
  ryx_sim::SourceThread thread_;
  std::atomic<bool> key_frame_requested_{false};

  // Segments, on the source's thread only.
  bool segment_started_ = false;
  int64_t segment_start_us_ = 0;
  guint32 segment_count_ = 0;
  guint32 segment_mark_pending_ = 0;
  int64_t segment_pts_ = -1;
  guint64 segment_bytes_ = 0;
};

gpointer live_start(RyxStream *stream, RyxMap *settings, RyxMap *info, gpointer config,
                    GError **error) {
  auto *live_config = static_cast<RyxSimLiveConfig *>(config);
  EncoderParams params{};
  if (!read_params(settings, info, &params, error)) {
    return nullptr;
  }
  AVCodecContextPtr encoder = open_encoder(params, error);
  if (!encoder) {
    return nullptr;
  }
  AVFramePtr picture(av_frame_alloc());
  AVPacketPtr packet(av_packet_alloc());
  if (picture) {
    picture->format = AV_PIX_FMT_YUV420P;
    picture->width = params.width;
    picture->height = params.height;
    picture->color_range = encoder->color_range;
  }
  if (!picture || !packet || av_frame_get_buffer(picture.get(), 0) < 0) {
    g_set_error(error, RYX_ERROR, RYX_ERROR_NO_MEMORY, "live source: out of memory");
    return nullptr;
  }
  auto *source = new LiveSource(stream, settings, live_config, params, std::move(encoder),
                                std::move(picture), std::move(packet));
  return source->start(error) ? source : nullptr;
}

void live_force_key_frame(gpointer state) {
  static_cast<LiveSource *>(state)->request_key_frame();
}

void live_stop(gpointer state) {
  static_cast<LiveSource *>(state)->stop();
}

constexpr RyxSimSourceClass kLiveSource = {live_start, live_force_key_frame, nullptr, live_stop};

}  // namespace

const RyxSimSourceClass *ryx_sim_live_source(void) {
  return &kLiveSource;
}
