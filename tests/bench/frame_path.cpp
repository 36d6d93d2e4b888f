// frame_path.cpp: the frame path, a plain copy of the same chunks, and FFmpeg's own
// Annex-B conversion, each timed over whole batches of frames built beforehand.
//
// Nothing but the work itself is timed: frames are built, chunks taken for the copy and
// muxers opened before the clock starts, and released after it stops. The variants take
// turns on every batch, in an order drawn afresh for each batch of each repetition: drift
// of the machine (other jobs, frequency) falls on all of them alike, and none always runs
// after the same other one, whose leftovers in the caches and branch predictors it would
// always find.
#include <glib-object.h>
#include <unistd.h>
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/mem.h>
}

#include <fcntl.h>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

#include "bench.h"
#include "ryx-reader.h"

namespace bench {

namespace {

// Hot: batches that stay in the second-level cache while they are built and converted.
constexpr size_t kHotBatchBytes = 256 * 1024;
constexpr size_t kHotBatchFrames = 128;
constexpr size_t kColdBatchBytes = 4 * 1024 * 1024;
constexpr size_t kColdBatchFrames = 1024;
// A repetition goes through the stream as often as it takes to convert this many frames,
// so that a stream of a few frames is not measured on its first frame alone.
constexpr size_t kFramesPerRep = 64;

// The units of one batch, indices into the stream's units.
struct Batch {
  std::vector<size_t> units;
};

// The frames of one repetition, cut into batches.
std::vector<Batch> batches_of(const Stream &stream, bool cold) {
  const size_t max_bytes = cold ? kColdBatchBytes : kHotBatchBytes;
  const size_t max_frames = cold ? kColdBatchFrames : kHotBatchFrames;
  const size_t n = stream.units.size();
  const size_t total = (std::max(kFramesPerRep, n) + n - 1) / n * n;
  std::vector<Batch> batches;
  size_t bytes = max_bytes;
  for (size_t i = 0; i < total; i++) {
    const size_t size = stream.units[i % n].size();
    if (batches.empty() || batches.back().units.size() >= max_frames || bytes + size > max_bytes) {
      batches.emplace_back();
      bytes = 0;
    }
    batches.back().units.push_back(i % n);
    bytes += size;
  }
  return batches;
}

// The smallest unit: converted untimed right before each timed batch, so that the code
// and the allocator's state are warm while the batch's own bytes are as the mode has them.
size_t smallest_unit(const Stream &stream) {
  size_t best = 0;
  for (size_t i = 1; i < stream.units.size(); i++) {
    if (stream.units[i].size() < stream.units[best].size()) {
      best = i;
    }
  }
  return best;
}

// Keeps the compiler from dropping or merging copies whose result nobody reads.
inline void escape(const void *p) {
  asm volatile("" : : "r"(p) : "memory");
}

[[noreturn]] void die(const Stream &stream, const char *what, const char *detail) {
  fprintf(stderr, "ryx-bench: %s: %s: %s\n", stream.name.c_str(), what, detail);
  exit(1);
}

// ---- The timed work; separate functions so that profilers can single them out ----

__attribute__((noinline)) void convert_batch(const Stream &stream,
                                             const std::vector<RyxFrame *> &frames, Gemla *gemla) {
  for (RyxFrame *frame : frames) {
    GError *error = nullptr;
    AVBufferRef *buffer =
        util_ryx2av_create_buffer(nullptr, frame, nullptr, nullptr, gemla, nullptr, &error);
    if (buffer == nullptr) {
      die(stream, "util_ryx2av_create_buffer", error ? error->message : "no buffer");
    }
    AVPacket *packet = util_ryx2av_create_packet(frame, buffer, 0);
    if (packet == nullptr) {
      die(stream, "util_ryx2av_create_packet", "no packet");
    }
    escape(packet->data);
    av_packet_free(&packet);
  }
}

__attribute__((noinline)) void copy_batch(const std::vector<std::vector<RyxChunk>> &frames,
                                          uint8_t *destination) {
  for (const auto &chunks : frames) {
    uint8_t *at = destination;
    for (const RyxChunk &chunk : chunks) {
      memcpy(at, chunk.data, chunk.size);
      at += chunk.size;
    }
    escape(destination);
  }
}

// The frame path's destination without the rest of the frame path.
__attribute__((noinline)) void copy_to_pool_batch(const std::vector<std::vector<RyxChunk>> &frames,
                                                  const std::vector<size_t> &sizes, Gemla *gemla) {
  for (size_t i = 0; i < frames.size(); i++) {
    auto *block =
        static_cast<uint8_t *>(gemla_alloc(gemla, sizes[i] + AV_INPUT_BUFFER_PADDING_SIZE));
    uint8_t *at = block;
    for (const RyxChunk &chunk : frames[i]) {
      memcpy(at, chunk.data, chunk.size);
      at += chunk.size;
    }
    escape(block);
    gemla_free_av(gemla, block);
  }
}

__attribute__((noinline)) void take_batch(const std::vector<RyxFrame *> &frames) {
  for (RyxFrame *frame : frames) {
    for (;;) {
      RyxChunk chunk = ryx_frame_take_chunk(frame, nullptr);
      escape(chunk.data);
      if (chunk.data == nullptr || chunk.size == 0) {
        break;
      }
    }
  }
}

void keep_block(void *opaque, uint8_t *block) {
  (void)opaque;
  (void)block;
}

__attribute__((noinline)) void api_allocs_batch(size_t count, uint8_t *block) {
  for (size_t i = 0; i < count; i++) {
    AVBufferRef *buffer = av_buffer_create(block, 64, keep_block, nullptr, 0);
    AVPacket *packet = av_packet_alloc();
    if (buffer == nullptr || packet == nullptr) {
      fprintf(stderr, "ryx-bench: out of memory\n");
      exit(1);
    }
    packet->buf = buffer;
    packet->data = buffer->data;
    packet->size = 64;
    escape(packet);
    av_packet_free(&packet);
  }
}

// ---- FFmpeg's MP4 muxer into an output that discards what it is given ----

struct Sink {
  int64_t position = 0;
  int64_t size = 0;
};

#if LIBAVFORMAT_VERSION_MAJOR >= 61
int sink_write(void *opaque, const uint8_t *data, int size) {
#else
int sink_write(void *opaque, uint8_t *data, int size) {
#endif
  (void)data;
  auto *sink = static_cast<Sink *>(opaque);
  sink->position += size;
  sink->size = std::max(sink->size, sink->position);
  return size;
}

int64_t sink_seek(void *opaque, int64_t offset, int whence) {
  auto *sink = static_cast<Sink *>(opaque);
  switch (whence & ~AVSEEK_FORCE) {
    case AVSEEK_SIZE:
      return sink->size;
    case SEEK_SET:
      sink->position = offset;
      break;
    case SEEK_CUR:
      sink->position += offset;
      break;
    case SEEK_END:
      sink->position = sink->size + offset;
      break;
    default:
      return -1;
  }
  return sink->position;
}

struct Mux {
  Sink sink;
  AVFormatContext *context = nullptr;
  AVIOContext *io = nullptr;
  std::vector<AVPacket *> packets;
};

// The muxer gets the spare unit first (untimed), then the batch.
void open_mux(Mux *mux, const Stream &stream, const Batch &batch, size_t spare, bool annexb) {
  if (avformat_alloc_output_context2(&mux->context, nullptr, "mp4", nullptr) < 0) {
    die(stream, "FFmpeg", "no MP4 muxer");
  }
  AVStream *st = avformat_new_stream(mux->context, nullptr);
  st->time_base = {1, 30};
  AVCodecParameters *par = st->codecpar;
  par->codec_type = AVMEDIA_TYPE_VIDEO;
  par->codec_id = stream.codec;
  par->width = 640;
  par->height = 480;
  const Bytes &extradata = annexb ? stream.annexb_extradata : stream.record;
  par->extradata =
      static_cast<uint8_t *>(av_mallocz(extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
  memcpy(par->extradata, extradata.data(), extradata.size());
  par->extradata_size = static_cast<int>(extradata.size());
  constexpr int kIoBuffer = 64 * 1024;
  auto *buffer = static_cast<uint8_t *>(av_malloc(kIoBuffer));
  mux->io = avio_alloc_context(buffer, kIoBuffer, 1, &mux->sink, nullptr, sink_write, sink_seek);
  mux->context->pb = mux->io;
  if (avformat_write_header(mux->context, nullptr) < 0) {
    die(stream, "FFmpeg", "the MP4 muxer does not take the stream");
  }
  std::vector<size_t> units = {spare};
  units.insert(units.end(), batch.units.begin(), batch.units.end());
  for (size_t i = 0; i < units.size(); i++) {
    const Bytes &bytes = annexb ? stream.units[units[i]] : stream.payloads[units[i]];
    AVPacket *packet = av_packet_alloc();
    av_new_packet(packet, static_cast<int>(bytes.size()));
    memcpy(packet->data, bytes.data(), bytes.size());
    packet->pts = packet->dts = static_cast<int64_t>(i);
    packet->duration = 1;
    if (stream.keys[units[i]]) {
      packet->flags |= AV_PKT_FLAG_KEY;
    }
    av_packet_rescale_ts(packet, {1, 30}, st->time_base);
    mux->packets.push_back(packet);
  }
}

__attribute__((noinline)) void mux_batch(const Stream &stream, Mux *mux, size_t first,
                                         size_t count) {
  for (size_t i = first; i < first + count; i++) {
    if (av_write_frame(mux->context, mux->packets[i]) < 0) {
      die(stream, "FFmpeg", "the MP4 muxer refused a packet");
    }
  }
}

void close_mux(Mux *mux) {
  av_write_trailer(mux->context);
  for (AVPacket *&packet : mux->packets) {
    av_packet_free(&packet);
  }
  av_freep(&mux->io->buffer);
  avio_context_free(&mux->io);
  avformat_free_context(mux->context);
}

std::vector<RyxChunk> take_all(RyxFrame *frame, size_t *size) {
  std::vector<RyxChunk> taken;
  *size = 0;
  for (;;) {
    RyxChunk chunk = ryx_frame_take_chunk(frame, nullptr);
    if (chunk.data == nullptr || chunk.size == 0) {
      return taken;
    }
    taken.push_back(chunk);
    *size += chunk.size;
  }
}

struct Timed {
  int64_t ns = 0;
  uint64_t heap = 0;
};

// One variant over one batch: prepared, flushed when cold, warmed up on the spare unit,
// timed, released.
Timed run(Variant variant, const Stream &stream, const Batch &batch, bool cold, Gemla *gemla,
          Bytes *destination) {
  const size_t spare = smallest_unit(stream);
  std::vector<RyxFrame *> frames;
  std::vector<std::vector<RyxChunk>> chunks;
  std::vector<size_t> sizes;
  RyxFrame *spare_frame = nullptr;
  Mux mux;
  if (variant == kMuxAnnexB || variant == kMuxOurs) {
    open_mux(&mux, stream, batch, spare, variant == kMuxAnnexB);
  } else {
    spare_frame = build_frame(stream, spare);
    for (size_t unit : batch.units) {
      frames.push_back(build_frame(stream, unit));
    }
  }
  if (variant == kMemcpy || variant == kMemcpyPool) {
    for (RyxFrame *frame : frames) {
      size_t size;
      chunks.push_back(take_all(frame, &size));
      sizes.push_back(size);
      if (destination->size() < size) {
        destination->resize(size);
      }
    }
  }
  alignas(64) static uint8_t block[64 + AV_INPUT_BUFFER_PADDING_SIZE];
  if (cold) {
    flush_caches();
  }
  switch (variant) {
    case kPool:
    case kMalloc:
      convert_batch(stream, {spare_frame}, variant == kPool ? gemla : nullptr);
      break;
    case kMemcpy:
    case kMemcpyPool: {
      size_t size;
      std::vector<std::vector<RyxChunk>> spare_chunks = {take_all(spare_frame, &size)};
      if (destination->size() < size) {
        destination->resize(size);
      }
      if (variant == kMemcpy) {
        copy_batch(spare_chunks, destination->data());
      } else {
        copy_to_pool_batch(spare_chunks, {size}, gemla);
      }
      break;
    }
    case kTakes:
      take_batch({spare_frame});
      break;
    case kApiAllocs:
      api_allocs_batch(1, block);
      break;
    case kMuxAnnexB:
    case kMuxOurs:
      mux_batch(stream, &mux, 0, 1);
      break;
    case kVariants:
      break;
  }
  Timed timed;
  const uint64_t heap_before = heap_calls();
  const int64_t start = now_ns();
  switch (variant) {
    case kPool:
      convert_batch(stream, frames, gemla);
      break;
    case kMalloc:
      convert_batch(stream, frames, nullptr);
      break;
    case kMemcpy:
      copy_batch(chunks, destination->data());
      break;
    case kMemcpyPool:
      copy_to_pool_batch(chunks, sizes, gemla);
      break;
    case kTakes:
      take_batch(frames);
      break;
    case kApiAllocs:
      api_allocs_batch(frames.size(), block);
      break;
    case kMuxAnnexB:
    case kMuxOurs:
      mux_batch(stream, &mux, 1, batch.units.size());
      break;
    case kVariants:
      break;
  }
  timed.ns = now_ns() - start;
  timed.heap = heap_calls() - heap_before;
  for (RyxFrame *frame : frames) {
    g_object_unref(frame);
  }
  if (spare_frame != nullptr) {
    g_object_unref(spare_frame);
  }
  if (mux.context != nullptr) {
    close_mux(&mux);
  }
  return timed;
}

}  // namespace

Summary summarize(std::vector<double> values) {
  Summary s;
  if (values.empty()) {
    return s;
  }
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  s.median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  s.min = values.front();
  s.max = values.back();
  return s;
}

Summary Measured::per_frame(Variant v) const {
  std::vector<double> values;
  for (double ns_rep : ns[v]) {
    values.push_back(ns_rep / double(frames));
  }
  return summarize(values);
}

Summary Measured::ratio(Variant v, Variant base) const {
  std::vector<double> values;
  for (size_t r = 0; r < ns[v].size() && r < ns[base].size(); r++) {
    values.push_back(ns[v][r] / ns[base][r]);
  }
  return summarize(values);
}

Summary Measured::ffmpeg() const {
  std::vector<double> values;
  for (size_t r = 0; r < ns[kMuxAnnexB].size() && r < ns[kMuxOurs].size(); r++) {
    values.push_back((ns[kMuxAnnexB][r] - ns[kMuxOurs][r]) / double(frames));
  }
  return summarize(values);
}

Summary Measured::ratio_to_ffmpeg(Variant v) const {
  std::vector<double> values;
  for (size_t r = 0; r < ns[v].size() && r < ns[kMuxAnnexB].size(); r++) {
    values.push_back(ns[v][r] / (ns[kMuxAnnexB][r] - ns[kMuxOurs][r]));
  }
  return summarize(values);
}

double Measured::gbps(Variant v) const {
  const double median = per_frame(v).median * double(frames);
  return median > 0 ? double(bytes) / median : 0;
}

Measured measure_frames(const Stream &stream, const std::vector<Variant> &variants, bool cold,
                        int reps, Gemla *gemla) {
  Measured m;
  const std::vector<Batch> batches = batches_of(stream, cold);
  for (const Batch &batch : batches) {
    for (size_t unit : batch.units) {
      m.frames++;
      m.bytes += stream.units[unit].size();
    }
  }
  Bytes destination;
  uint64_t heap[kVariants] = {};
  for (Variant v : variants) {
    m.has[v] = true;
  }
  // The same draws in every run, so that two runs compare like with like.
  std::mt19937 order_source(20270103);
  std::vector<Variant> order = variants;
  // Repetition -1 warms the code, the pool and the muxer, and is not counted.
  for (int rep = -1; rep < reps; rep++) {
    double totals[kVariants] = {};
    for (size_t b = 0; b < batches.size(); b++) {
      std::shuffle(order.begin(), order.end(), order_source);
      for (const Variant v : order) {
        Timed t = run(v, stream, batches[b], cold, gemla, &destination);
        totals[v] += double(t.ns);
        if (rep >= 0) {
          heap[v] += t.heap;
        }
      }
    }
    if (rep >= 0) {
      for (Variant v : variants) {
        m.ns[v].push_back(totals[v]);
      }
    }
  }
  for (Variant v : variants) {
    m.heap_per_frame[v] = double(heap[v]) / double(m.frames * static_cast<size_t>(reps));
  }
  return m;
}

Fit fit_cost(const std::vector<double> &bytes, const std::vector<double> &ns) {
  double s = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (size_t i = 0; i < bytes.size(); i++) {
    const double w = 1 / (ns[i] * ns[i]);
    s += w;
    sx += w * bytes[i];
    sy += w * ns[i];
    sxx += w * bytes[i] * bytes[i];
    sxy += w * bytes[i] * ns[i];
  }
  Fit fit;
  const double det = s * sxx - sx * sx;
  if (det != 0) {
    fit.b = (s * sxy - sx * sy) / det;
    fit.a = (sy - fit.b * sx) / s;
  }
  return fit;
}

void profile_frames(const Stream &stream, Variant variant, const Options &options, Gemla *gemla) {
  const std::vector<Batch> batches = batches_of(stream, false);
  Bytes destination;
  int64_t timed_ns = 0;
  size_t frames = 0;
  const int64_t end = now_ns() + static_cast<int64_t>(options.profile_seconds * 1e9);
  while (now_ns() < end) {
    for (const Batch &batch : batches) {
      Timed t = run(variant, stream, batch, false, gemla, &destination);
      timed_ns += t.ns;
      frames += batch.units.size();
    }
  }
  printf("%s: %zu frames, %.1f ns/frame\n", stream.name.c_str(), frames,
         double(timed_ns) / double(frames));
}

size_t llc_bytes() {
  // sysconf's figure comes from CPUID, which virtual machines often report wrongly; the
  // kernel's cache topology is what the machine has.
  size_t best_level = 0;
  size_t best = 0;
  for (int index = 0; index < 8; index++) {
    const std::string dir = "/sys/devices/system/cpu/cpu0/cache/index" + std::to_string(index);
    FILE *level_file = fopen((dir + "/level").c_str(), "r");
    FILE *size_file = fopen((dir + "/size").c_str(), "r");
    size_t level = 0;
    size_t kb = 0;
    char unit = 'K';
    if (level_file != nullptr && size_file != nullptr && fscanf(level_file, "%zu", &level) == 1 &&
        fscanf(size_file, "%zu%c", &kb, &unit) >= 1 && level >= best_level) {
      best_level = level;
      best = unit == 'M' ? kb << 20 : kb << 10;
    }
    if (level_file != nullptr) {
      fclose(level_file);
    }
    if (size_file != nullptr) {
      fclose(size_file);
    }
  }
  if (best == 0) {
    const long llc = sysconf(_SC_LEVEL3_CACHE_SIZE);
    best = llc > 0 ? static_cast<size_t>(llc) : size_t{32} << 20;
  }
  return best;
}

size_t flush_bytes() {
  return std::clamp<size_t>(3 * llc_bytes(), size_t{64} << 20, size_t{512} << 20);
}

void flush_caches() {
  static std::vector<uint64_t> buffer(flush_bytes() / sizeof(uint64_t), 1);
  uint64_t sum = 0;
  for (size_t i = 0; i < buffer.size(); i += 64 / sizeof(uint64_t)) {
    sum += buffer[i];
  }
  escape(&sum);
}

void perf_control(const Options &options, bool enable) {
  static int fd = -2;
  if (options.perf_ctl.empty()) {
    return;
  }
  if (fd == -2) {
    fd = open(options.perf_ctl.c_str(), O_WRONLY);
  }
  if (fd >= 0) {
    const char *command = enable ? "enable\n" : "disable\n";
    ssize_t n = ::write(fd, command, strlen(command));
    (void)n;
  }
}

}  // namespace bench
