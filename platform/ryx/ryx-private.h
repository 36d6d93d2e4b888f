// ryx-private.h: what the stand-in's files share beyond ryx.h and ryx-sim.h.
//
// The device configuration and the call records live in sim.cpp, maps in map.cpp,
// frames and buffers in frame.cpp, streams in stream.cpp. Nothing here is exported.
#ifndef RYX_PRIVATE_H
#define RYX_PRIVATE_H

#include <memory>
#include <vector>

#include "common/precondition.h"
#include "ryx-sim.h"

namespace ryx_sim {

// ---- map.cpp ----
// A new map with every entry of map.
RyxMap *map_copy(RyxMap *map);

// ---- sim.cpp: the simulated device ----
struct ChannelConfig {
  std::vector<RyxResolution> resolutions;  // supported, best first
  RyxResolution default_size;
};
// FALSE when the device has no such channel.
bool device_channel(guint32 number, ChannelConfig *out);
// A new map with the capabilities.
RyxMap *device_caps();
guint device_pool_size();
gsize device_max_chunk_size();
void device_source(const RyxSimSourceClass **source, gpointer *config);

// TRUE, with error set, when an injected failure makes this call fail.
bool injected_failure(const char *call, GError **error);

// What the client did; the maps are copied.
void record_stream_new(RyxMap *settings);
void record_set_settings(RyxMap *settings);
void record_play();
void record_force_key_frame();

void stream_created(RyxStream *stream);
void stream_finalized(RyxStream *stream);

// ---- frame.cpp: frames and buffers ----
// A block of `size` bytes that the frame owns, for its `chunks` chunks to point into: a
// frame made from an access unit is one allocation and one copy of its bytes. Returns
// where to write them; it replaces a block given before.
guint8 *frame_alloc_block(RyxFrame *frame, gsize size, gsize chunks);
// Appends a chunk of `size` bytes at data, which lies in the frame's block.
void frame_add_block_chunk(RyxFrame *frame, const guint8 *data, gsize size);
bool frame_has_sequence_nbr(RyxFrame *frame);
// Whether a decoder can start at this frame (IDR, I, CRA/BLA, JPEG, AV1 key frame).
bool frame_is_key(RyxFrame *frame);

// The pool a buffer goes back to; stream.cpp defines it. A buffer keeps its pool alive,
// so it can outlive its stream.
struct StreamCore;
void stream_core_buffer_returned(StreamCore *core);

// A buffer around frame (transfer full), counted as held by the client of core.
RyxBuffer *buffer_new(RyxFrame *frame, std::shared_ptr<StreamCore> core);
StreamCore *buffer_core(RyxBuffer *buffer);
// Hands the buffer back to its pool, once; later calls and the buffer's finalization do
// nothing more.
void buffer_hand_back(RyxBuffer *buffer);

}  // namespace ryx_sim

#endif  // RYX_PRIVATE_H
