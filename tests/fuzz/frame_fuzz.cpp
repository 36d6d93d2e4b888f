// libFuzzer harness: service frames of any layout through buffer assembly, caps and packet
// creation, as the reader runs them on a stream's frames.
//
// Input layout (little-endian, see input.h; seeds/make_frame_seeds.cpp writes it):
//   u8  flags      bit 0: frame from an access unit (else from chunks given here)
//                  bit 1: with a caps table          bit 2: memory from a gemla pool
//                  bit 3: override the frame size    bit 4: make a take fail
//                  bit 5: add a chunk without data   bit 6: call util_ryx2av_set_caps
//                         directly on the first chunk instead of building a buffer
//                  bit 7: the channel is also the frame's segment-start mark
//   u8  type       frame type (chunks), or format 0 H.264, 1 H.265, 2 JPEG, 3 AV1
//   u32 channel, u32 width, u32 height; u8 rate kind (0 none, 1 double, 2 uint32) and
//       the rate (f64 or u32)
//   chunks:        u32 header size, u8 chunk count (up to 15), u16 per chunk length; the
//                  chunk bytes follow and the rest is one more chunk
//   access unit:   u16 max chunk size (0: the stand-in's default), the rest is the unit
//   then, by flags: size override u8 kind (0: chunk sum + i8 delta, 1: any u64) and its
//       value; failing take u8 index, u8 code, u8 mark; no-data chunk u8 index, u16 size.
//   Chunk bytes and the access unit take what is left after the fixed fields, so those
//   trailing fields read from the end: they are taken before the bytes.
#include <gemla-sim.h>
#include <glib.h>
#include <ryx-sim.h>

extern "C" {
#include <libavcodec/defs.h>
#include <libavcodec/packet.h>
}

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "input.h"
#include "ryx-reader.h"

namespace {

RyxStream *g_stream = nullptr;
Gemla *g_pool = nullptr;

void quiet(const gchar *, GLogLevelFlags, const gchar *, gpointer) {}

struct Tail {
  uint8_t size_kind = 0;
  uint64_t size_value = 0;
  uint8_t fail_index = 0, fail_code = 0, fail_mark = 0;
  uint8_t nodata_index = 0;
  uint16_t nodata_size = 0;
};

// The optional fields that the flags ask for, read from the end of the input.
Tail read_tail(const uint8_t *data, size_t *size, uint8_t flags) {
  size_t tail_size = 0;
  if (flags & 0x08)
    tail_size += 9;
  if (flags & 0x10)
    tail_size += 3;
  if (flags & 0x20)
    tail_size += 3;
  Tail tail;
  if (*size < tail_size) {
    return tail;
  }
  *size -= tail_size;
  ryx_fuzz::Input in(data + *size, tail_size);
  if (flags & 0x08) {
    tail.size_kind = in.u8();
    tail.size_value = in.u64();
  }
  if (flags & 0x10) {
    tail.fail_index = in.u8();
    tail.fail_code = in.u8();
    tail.fail_mark = in.u8();
  }
  if (flags & 0x20) {
    tail.nodata_index = in.u8();
    tail.nodata_size = in.u16();
  }
  return tail;
}

using Table = std::vector<std::pair<std::string, std::string>>;

Table snapshot(GHashTable *caps) {
  Table table;
  GHashTableIter iter;
  gpointer key, value;
  g_hash_table_iter_init(&iter, caps);
  while (g_hash_table_iter_next(&iter, &key, &value)) {
    table.emplace_back(static_cast<const char *>(key), static_cast<const char *>(value));
  }
  std::sort(table.begin(), table.end());
  return table;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  // A critical is a broken precondition inside the library: a fault, not a rejection.
  g_log_set_always_fatal(static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_ERROR));
  g_log_set_default_handler(quiet, nullptr);
  ryx_sim_reset();
  RyxMap *settings = ryx_map_new();
  ryx_map_set_uint32(settings, "format", RYX_FORMAT_H264);
  GError *error = nullptr;
  g_stream = ryx_stream_new(settings, nullptr, &error);
  g_clear_error(&error);
  g_object_unref(settings);
  g_pool = gemla_create();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  ryx_fuzz::Input head(data, size);
  const uint8_t flags = head.u8();
  const uint8_t type = head.u8();
  RyxMap *settings = ryx_map_new();
  RyxMap *info = ryx_map_new();
  const uint32_t channel = head.u32();
  ryx_map_set_uint32(settings, "channel", channel);
  ryx_map_set_uint32(info, "width", head.u32());
  ryx_map_set_uint32(info, "height", head.u32());
  switch (head.u8() % 3) {
    case 1:
      ryx_map_set_double(settings, "framerate", head.f64());
      break;
    case 2:
      ryx_map_set_uint32(settings, "framerate", head.u32());
      break;
    default:
      break;
  }

  RyxFrame *frame = nullptr;
  Tail tail;
  size_t rest = head.left();
  const uint8_t *body = data + (size - rest);
  if (flags & 0x01) {
    ryx_fuzz::Input in(body, rest);
    const uint16_t max_chunk = in.u16();
    size_t unit_size = in.left();
    const uint8_t *unit = body + (rest - unit_size);
    tail = read_tail(unit, &unit_size, flags);
    static const RyxFormat kFormats[] = {RYX_FORMAT_H264, RYX_FORMAT_H265, RYX_FORMAT_JPEG,
                                         RYX_FORMAT_AV1};
    // The stand-in's own copy is its chunks; hand it an exact block all the same.
    auto *copy = static_cast<guint8 *>(malloc(unit_size > 0 ? unit_size : 1));
    memcpy(copy, unit, unit_size);
    GError *error = nullptr;
    frame =
        ryx_sim_frame_new_from_access_unit(kFormats[type % 4], copy, unit_size, max_chunk, &error);
    free(copy);
    if ((frame == nullptr) == (error == nullptr)) {
      abort();
    }
    g_clear_error(&error);
  } else {
    ryx_fuzz::Input in(body, rest);
    const uint32_t header_size = in.u32();
    const unsigned count = in.u8() % 16;
    std::vector<uint16_t> lengths;
    for (unsigned i = 0; i < count; i++) {
      lengths.push_back(in.u16());
    }
    size_t bytes_size = in.left();
    const uint8_t *bytes = body + (rest - bytes_size);
    tail = read_tail(bytes, &bytes_size, flags);
    ryx_fuzz::Input chunks(bytes, bytes_size);
    frame = ryx_sim_frame_new(static_cast<RyxFrameType>(type % 32));
    for (uint16_t length : lengths) {
      size_t got = 0;
      const uint8_t *chunk = chunks.bytes(length, &got);
      ryx_sim_frame_add_chunk(frame, chunk, got);
    }
    if (chunks.left() > 0) {
      size_t got = 0;
      const uint8_t *chunk = chunks.bytes(chunks.left(), &got);
      ryx_sim_frame_add_chunk(frame, chunk, got);
    }
    ryx_sim_frame_set_header_size(frame, header_size);
  }
  if (frame == nullptr) {
    g_object_unref(info);
    g_object_unref(settings);
    return 0;
  }
  if (flags & 0x80) {
    ryx_sim_frame_set_segment_start(frame, channel);
    ryx_sim_frame_set_timestamps(frame, static_cast<gint64>(channel) << 32, -1);
  }
  if (flags & 0x20) {
    // Appended: a chunk that reports bytes and has none.
    (void)tail.nodata_index;
    ryx_sim_frame_add_chunk(frame, nullptr, tail.nodata_size);
  }
  if (flags & 0x08) {
    guint64 frame_size = ryx_frame_get_size(frame);
    guint64 claimed =
        tail.size_kind & 1 ? tail.size_value : frame_size + static_cast<int8_t>(tail.size_value);
    // The block is allocated at the claimed size before the chunks arrive, as it must be;
    // claims the fuzzer's memory limit cannot hold become ones no packet can hold, which
    // the library must reject before allocating.
    if (claimed > (guint64{1} << 24) && claimed <= G_MAXINT) {
      claimed |= guint64{1} << 32;
    }
    ryx_sim_frame_set_size(frame, claimed);
  }
  if (flags & 0x10) {
    ryx_sim_frame_fail_take(frame, tail.fail_index % 20, tail.fail_code % 16, "injected",
                            tail.fail_mark & 1);
  }

  GHashTable *caps = nullptr;
  if (flags & 0x42) {
    caps = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
    // A table that already describes the stream, as the framework may hand one over.
    g_hash_table_replace(caps, g_strdup("codec"), g_strdup("previous"));
  }
  GError *error = nullptr;
  if (flags & 0x40) {
    RyxChunk first = ryx_frame_take_chunk(frame, nullptr);
    const Table before = snapshot(caps);
    const gboolean ok = util_ryx2av_set_caps(frame, &first, settings, info, caps, &error);
    if (ok == (error != nullptr)) {
      abort();
    }
    if (!ok && snapshot(caps) != before) {
      abort();  // a failure leaves the table as it was
    }
  } else {
    Gemla *pool = (flags & 0x04) ? g_pool : nullptr;
    AVBufferRef *buffer =
        util_ryx2av_create_buffer(g_stream, frame, settings, info, pool, caps, &error);
    if ((buffer == nullptr) == (error == nullptr)) {
      abort();
    }
    if (buffer != nullptr) {
      // The payload and the padding decoders read past it.
      volatile uint8_t sink = 0;
      for (size_t i = 0; i < static_cast<size_t>(buffer->size) + AV_INPUT_BUFFER_PADDING_SIZE;
           i++) {
        sink = sink ^ buffer->data[i];
      }
      // H.264 and H.265 payloads are length-prefixed units that cover the buffer exactly.
      const int frame_type = ryx_frame_get_frame_type(frame);
      if (RYX_FRAME_TYPE_IS_H264(frame_type) || RYX_FRAME_TYPE_IS_H265(frame_type)) {
        size_t at = 0;
        const size_t end = static_cast<size_t>(buffer->size);
        while (at < end) {
          if (end - at < 4) {
            abort();
          }
          const uint8_t *p = buffer->data + at;
          const size_t length =
              (size_t{p[0]} << 24) | (size_t{p[1]} << 16) | (size_t{p[2]} << 8) | p[3];
          if (end - at - 4 < length) {
            abort();
          }
          at += 4 + length;
        }
      }
      AVPacket *packet = util_ryx2av_create_packet(frame, buffer, type);
      if (packet == nullptr) {
        av_buffer_unref(&buffer);
      }
      av_packet_free(&packet);
    }
    if (pool != nullptr) {
      GemlaStats stats;
      gemla_sim_get_stats(pool, &stats);
      if (stats.blocks_in_use != 0) {
        abort();  // every block went back to the pool
      }
    }
  }
  g_clear_error(&error);
  if (caps != nullptr) {
    g_hash_table_unref(caps);
  }
  g_object_unref(frame);
  g_object_unref(info);
  g_object_unref(settings);
  return 0;
}
