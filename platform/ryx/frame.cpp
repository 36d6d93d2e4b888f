// frame.cpp: service frames, handed out chunk by chunk, and the buffers that carry them.
//
// A frame is built by a source (or a test) and then only read: once queued on a stream it
// passes to whoever holds its buffer. Scripted frames can also break the service's own
// promises on purpose (failed takes, a wrong size, chunks without data) so that the
// client's handling of them can be tested.
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "ryx-private.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/asan_interface.h>
#endif
#endif
#ifndef ASAN_POISON_MEMORY_REGION
#define ASAN_POISON_MEMORY_REGION(address, size) ((void)(address), (void)(size))
#define ASAN_UNPOISON_MEMORY_REGION(address, size) ((void)(address), (void)(size))
#endif

namespace {

// A chunk of no bytes that has data still has an address.
constexpr guint8 kNoBytes[1] = {0};

struct Chunk {
  const guint8 *data;  // into the frame's bytes; NULL for a chunk without data
  guint64 size;
};

// Frame blocks go back to this cache when their frame goes, for the frames after it. A
// replay makes its frames on the source's thread and the client frees them on its own,
// which the C library's allocator serves by locking the source's arena and consolidating
// it at nearly every frame: as much work as a small frame's whole way through. The service
// keeps its frames in pool memory, and so does this stand-in. Blocks come in power-of-two
// sizes from 4 kB to 16 MB, a few of each; larger ones are not kept. Under AddressSanitizer
// a kept block is poisoned, so that a client reading a frame it handed back is still
// caught.
class BlockCache {
 public:
  // A block of at least `size` bytes, *capacity of them.
  std::unique_ptr<guint8[]> take(gsize size, gsize *capacity) {
    const int size_class = class_of(size);
    if (size_class < 0) {
      *capacity = size;
      return std::unique_ptr<guint8[]>(new guint8[size]);
    }
    *capacity = gsize{1} << (kMinShift + size_class);
    {
      std::lock_guard guard(lock_);
      std::vector<std::unique_ptr<guint8[]>> &blocks = free_[size_class];
      if (!blocks.empty()) {
        std::unique_ptr<guint8[]> block = std::move(blocks.back());
        blocks.pop_back();
        ASAN_UNPOISON_MEMORY_REGION(block.get(), *capacity);
        return block;
      }
    }
    return std::unique_ptr<guint8[]>(new guint8[*capacity]);
  }

  void give(std::unique_ptr<guint8[]> block, gsize capacity) {
    const int size_class = class_of(capacity);
    if (size_class < 0 || capacity != gsize{1} << (kMinShift + size_class)) {
      return;
    }
    std::lock_guard guard(lock_);
    std::vector<std::unique_ptr<guint8[]>> &blocks = free_[size_class];
    // As many as a pool and the frames a source builds ahead of it hold.
    if (blocks.size() < kPerClass) {
      ASAN_POISON_MEMORY_REGION(block.get(), capacity);
      blocks.push_back(std::move(block));
    }
  }

 private:
  static constexpr int kMinShift = 12;
  static constexpr int kMaxShift = 24;
  static constexpr gsize kPerClass = 24;

  // The class of blocks that hold `size` bytes; -1 for none.
  static int class_of(gsize size) {
    for (int shift = kMinShift; shift <= kMaxShift; shift++) {
      if (size <= gsize{1} << shift) {
        return shift - kMinShift;
      }
    }
    return -1;
  }

  std::mutex lock_;
  std::vector<std::unique_ptr<guint8[]>> free_[kMaxShift - kMinShift + 1];
};

// Never destroyed: frames may go after static destructors have run.
BlockCache &block_cache() {
  static BlockCache *cache = new BlockCache;
  return *cache;
}

struct TakeFailure {
  gint code;
  std::string message;
  bool mark;
};

struct FrameData {
  RyxFrameType type = RYX_FRAME_TYPE_NONE;
  std::vector<Chunk> chunks;
  // What the chunks point into: one block that holds the whole frame for a frame made
  // from an access unit, a copy per chunk for chunks added one by one.
  std::unique_ptr<guint8[]> block;
  gsize block_capacity = 0;
  std::vector<std::unique_ptr<guint8[]>> copies;
  guint32 header_size = 0;
  guint32 sequence_nbr = 0;
  bool sequence_set = false;
  gint64 timestamp = 0;
  gint64 custom_timestamp = 0;
  guint32 segment_mark = 0;
  std::optional<guint64> size_override;
  std::map<guint, TakeFailure> take_failures;
  guint takes = 0;
  size_t next_chunk = 0;
};

// The extra info of every frame that is not empty. The client only reads it, so one map
// serves them all, and a frame costs no map of its own; a frame made empty gets one.
RyxMap *shared_extra_info() {
  static RyxMap *const map = [] {
    RyxMap *info = ryx_map_new();
    ryx_map_set_boolean(info, "empty", FALSE);
    return info;
  }();
  return map;
}

}  // namespace

// The frame's data lives in the instance itself: one allocation per frame fewer, and frames
// are made on one thread and freed on another at every frame of a stream.
struct _RyxFrame {
  GObject parent_instance;
  FrameData *data;  // in storage
  RyxMap *extra_info;
  alignas(FrameData) unsigned char storage[sizeof(FrameData)];
};

G_DEFINE_FINAL_TYPE(RyxFrame, ryx_frame, G_TYPE_OBJECT)

static void ryx_frame_finalize(GObject *object) {
  RyxFrame *frame = RYX_FRAME(object);
  if (frame->data->block) {
    block_cache().give(std::move(frame->data->block), frame->data->block_capacity);
  }
  frame->data->~FrameData();
  if (frame->extra_info != shared_extra_info()) {
    g_object_unref(frame->extra_info);
  }
  G_OBJECT_CLASS(ryx_frame_parent_class)->finalize(object);
}

static void ryx_frame_class_init(RyxFrameClass *klass) {
  G_OBJECT_CLASS(klass)->finalize = ryx_frame_finalize;
}

static void ryx_frame_init(RyxFrame *frame) {
  frame->data = new (frame->storage) FrameData;
  frame->extra_info = shared_extra_info();
}

// ---- Client calls ----

RyxFrameType ryx_frame_get_frame_type(RyxFrame *frame) {
  RYX_RETURN_VAL_IF_FAIL(RYX_IS_FRAME(frame), RYX_FRAME_TYPE_NONE);
  return frame->data->type;
}

guint64 ryx_frame_get_size(RyxFrame *frame) {
  RYX_RETURN_VAL_IF_FAIL(RYX_IS_FRAME(frame), 0);
  const FrameData &d = *frame->data;
  if (d.size_override) {
    return *d.size_override;
  }
  guint64 size = 0;
  for (const Chunk &chunk : d.chunks) {
    size += chunk.size;
  }
  return size;
}

guint32 ryx_frame_get_header_size(RyxFrame *frame) {
  RYX_RETURN_VAL_IF_FAIL(RYX_IS_FRAME(frame), 0);
  return frame->data->header_size;
}

guint32 ryx_frame_get_sequence_nbr(RyxFrame *frame) {
  RYX_RETURN_VAL_IF_FAIL(RYX_IS_FRAME(frame), 0);
  return frame->data->sequence_nbr;
}

gint64 ryx_frame_get_timestamp(RyxFrame *frame) {
  RYX_RETURN_VAL_IF_FAIL(RYX_IS_FRAME(frame), 0);
  return frame->data->timestamp;
}

gint64 ryx_frame_get_custom_timestamp(RyxFrame *frame) {
  RYX_RETURN_VAL_IF_FAIL(RYX_IS_FRAME(frame), 0);
  return frame->data->custom_timestamp;
}

RyxMap *ryx_frame_get_extra_info(RyxFrame *frame) {
  RYX_RETURN_VAL_IF_FAIL(RYX_IS_FRAME(frame), nullptr);
  return frame->extra_info;
}

guint32 ryx_frame_is_segment_start(RyxFrame *frame) {
  RYX_RETURN_VAL_IF_FAIL(RYX_IS_FRAME(frame), 0);
  return frame->data->segment_mark;
}

RyxChunk ryx_frame_take_chunk(RyxFrame *frame, GError **error) {
  RyxChunk chunk = {};
  RYX_RETURN_VAL_IF_FAIL(RYX_IS_FRAME(frame), chunk);
  RYX_RETURN_VAL_IF_FAIL(error == NULL || *error == NULL, chunk);
  FrameData &d = *frame->data;
  guint index = d.takes++;
  auto failure = d.take_failures.find(index);
  if (failure != d.take_failures.end()) {
    g_set_error_literal(error, RYX_ERROR, failure->second.code, failure->second.message.c_str());
    if (failure->second.mark) {
      // A failed take hands out nothing; the chunk stays next in line.
      chunk.status = RYX_CHUNK_STATUS_FAILED;
      return chunk;
    }
  }
  if (d.next_chunk < d.chunks.size()) {
    const Chunk &next = d.chunks[d.next_chunk++];
    chunk.data = next.data;
    chunk.size = next.size;
  }
  return chunk;
}

// ---- Building frames ----

RyxFrame *ryx_sim_frame_new(RyxFrameType type) {
  RyxFrame *frame = RYX_FRAME(g_object_new(RYX_TYPE_FRAME, nullptr));
  frame->data->type = type;
  return frame;
}

void ryx_sim_frame_add_chunk(RyxFrame *frame, const guint8 *data, gsize size) {
  RYX_RETURN_IF_FAIL(RYX_IS_FRAME(frame));
  FrameData &d = *frame->data;
  const guint8 *copy = nullptr;
  if (data != nullptr && size == 0) {
    copy = kNoBytes;
  } else if (data != nullptr) {
    d.copies.emplace_back(new guint8[size]);
    copy = d.copies.back().get();
    memcpy(d.copies.back().get(), data, size);
  }
  d.chunks.push_back(Chunk{copy, size});
}

void ryx_sim_frame_set_header_size(RyxFrame *frame, guint32 header_size) {
  RYX_RETURN_IF_FAIL(RYX_IS_FRAME(frame));
  frame->data->header_size = header_size;
}

void ryx_sim_frame_set_sequence_nbr(RyxFrame *frame, guint32 sequence_nbr) {
  RYX_RETURN_IF_FAIL(RYX_IS_FRAME(frame));
  frame->data->sequence_nbr = sequence_nbr;
  frame->data->sequence_set = true;
}

void ryx_sim_frame_set_timestamps(RyxFrame *frame, gint64 timestamp, gint64 custom_timestamp) {
  RYX_RETURN_IF_FAIL(RYX_IS_FRAME(frame));
  frame->data->timestamp = timestamp;
  frame->data->custom_timestamp = custom_timestamp;
}

void ryx_sim_frame_set_segment_start(RyxFrame *frame, guint32 mark) {
  RYX_RETURN_IF_FAIL(RYX_IS_FRAME(frame));
  frame->data->segment_mark = mark;
}

void ryx_sim_frame_set_empty(RyxFrame *frame, gboolean empty) {
  RYX_RETURN_IF_FAIL(RYX_IS_FRAME(frame));
  if (frame->extra_info == shared_extra_info()) {
    frame->extra_info = ryx_map_new();
  }
  ryx_map_set_boolean(frame->extra_info, "empty", empty);
}

void ryx_sim_frame_set_size(RyxFrame *frame, guint64 size) {
  RYX_RETURN_IF_FAIL(RYX_IS_FRAME(frame));
  frame->data->size_override = size;
}

void ryx_sim_frame_fail_take(RyxFrame *frame, guint index, gint code, const gchar *message,
                             gboolean mark) {
  RYX_RETURN_IF_FAIL(RYX_IS_FRAME(frame));
  frame->data->take_failures[index] = TakeFailure{code, message ? message : "", mark != FALSE};
}

guint ryx_sim_frame_takes(RyxFrame *frame) {
  RYX_RETURN_VAL_IF_FAIL(RYX_IS_FRAME(frame), 0);
  return frame->data->takes;
}

namespace ryx_sim {

guint8 *frame_alloc_block(RyxFrame *frame, gsize size, gsize chunks) {
  FrameData &d = *frame->data;
  if (d.block) {
    block_cache().give(std::move(d.block), d.block_capacity);
  }
  // Not value-initialized: the builder writes every byte.
  d.block = block_cache().take(MAX(size, gsize(1)), &d.block_capacity);
  d.chunks.reserve(d.chunks.size() + chunks);
  return d.block.get();
}

void frame_add_block_chunk(RyxFrame *frame, const guint8 *data, gsize size) {
  frame->data->chunks.push_back(Chunk{data, size});
}

bool frame_has_sequence_nbr(RyxFrame *frame) {
  return frame->data->sequence_set;
}

bool frame_is_key(RyxFrame *frame) {
  // The service's own rule, which the library's key flag is checked against: its intra
  // frames, where a client can start to decode.
  switch (frame->data->type) {
    case RYX_FRAME_TYPE_H264_I:
    case RYX_FRAME_TYPE_H264_IDR:
    case RYX_FRAME_TYPE_H265_I:
    case RYX_FRAME_TYPE_H265_IDR:
    case RYX_FRAME_TYPE_JPEG:
    case RYX_FRAME_TYPE_AV1_KEY:
      return true;
    default:
      return false;
  }
}

}  // namespace ryx_sim

// ---- Buffers ----

namespace {

struct BufferState {
  std::shared_ptr<ryx_sim::StreamCore> core;
  std::atomic<bool> handed_back{false};
};

}  // namespace

struct _RyxBuffer {
  GObject parent_instance;
  RyxFrame *frame;
  BufferState *state;  // in storage, as a frame's data
  alignas(BufferState) unsigned char storage[sizeof(BufferState)];
};

G_DEFINE_FINAL_TYPE(RyxBuffer, ryx_buffer, G_TYPE_OBJECT)

static void ryx_buffer_finalize(GObject *object) {
  RyxBuffer *buffer = RYX_BUFFER(object);
  // Dropping a held buffer returns it to the pool, as the service does when a client
  // releases the buffer object instead of handing it back.
  ryx_sim::buffer_hand_back(buffer);
  buffer->state->~BufferState();
  g_clear_object(&buffer->frame);
  G_OBJECT_CLASS(ryx_buffer_parent_class)->finalize(object);
}

static void ryx_buffer_class_init(RyxBufferClass *klass) {
  G_OBJECT_CLASS(klass)->finalize = ryx_buffer_finalize;
}

static void ryx_buffer_init(RyxBuffer *buffer) {
  buffer->state = new (buffer->storage) BufferState;
}

RyxFrame *ryx_buffer_get_frame(RyxBuffer *buffer) {
  RYX_RETURN_VAL_IF_FAIL(RYX_IS_BUFFER(buffer), nullptr);
  return buffer->frame;
}

namespace ryx_sim {

RyxBuffer *buffer_new(RyxFrame *frame, std::shared_ptr<StreamCore> core) {
  RyxBuffer *buffer = RYX_BUFFER(g_object_new(RYX_TYPE_BUFFER, nullptr));
  buffer->frame = frame;
  buffer->state->core = std::move(core);
  return buffer;
}

StreamCore *buffer_core(RyxBuffer *buffer) {
  return buffer->state->core.get();
}

void buffer_hand_back(RyxBuffer *buffer) {
  if (!buffer->state->handed_back.exchange(true) && buffer->state->core) {
    stream_core_buffer_returned(buffer->state->core.get());
  }
}

}  // namespace ryx_sim
