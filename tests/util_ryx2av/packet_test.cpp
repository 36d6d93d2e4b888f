// Packets around assembled payloads: what they carry from the frame, and that releasing
// them gives the block back to its memory source, on any thread, after the pool's handle
// is gone.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "frames.h"
#include "helpers.h"
#include "ryx-reader.h"
#include "util_ryx2av/side_data.h"

using namespace ryx_test;
using ryx_reader::AVBufferRefPtr;
using ryx_reader::AVPacketPtr;

namespace {

// Two Annex-B units, an SPS and an IDR slice, each behind a 4-byte start code. The first 8 bytes
// (4 + 4) are what the tests pass as header_size, which leaves a payload of 4 + 3 = 7 bytes with
// the slice's NAL byte 0x65 at index 4.
const Bytes kFrame264 = cat({sc(), {0x67, 0x42, 0x00, 0x1e}, sc(), {0x65, 0x88, 0x84}});

AVBufferRef *assemble(RyxFrame *frame, Gemla *gemla) {
  g_autoptr(GError) error = nullptr;
  AVBufferRef *buffer =
      util_ryx2av_create_buffer(nullptr, frame, nullptr, nullptr, gemla, nullptr, &error);
  // A failure is only recorded here and NULL is returned, so callers assert on the result before
  // they touch it.
  EXPECT_NE(nullptr, buffer) << (error ? error->message : "");
  return buffer;
}

TEST(Packet, KeyFlagForIntraFrameTypesOnly) {
  for (int type = 0; type <= 25; type++) {
    FramePtr frame = make_frame(type, {});
    // The packet takes over this buffer, so releasing the packet frees both.
    AVPacketPtr packet(util_ryx2av_create_packet(frame.get(), av_buffer_alloc(8), 0));
    ASSERT_NE(nullptr, packet);
    bool key = type == 4 || type == 5 || type == 12 || type == 13 || type == 16 || type == 22;
    EXPECT_EQ(key ? AV_PKT_FLAG_KEY : 0, packet->flags) << "frame type " << type;
  }
}

TEST(Packet, CarriesTheFrameTimestampsAndTakesTheBuffer) {
  FramePtr frame = make_frame(1, {kFrame264}, 8);
  // The two values differ, so a swap would show: the first must come out as both pts and dts, the
  // second as pos.
  ryx_sim_frame_set_timestamps(frame.get(), 123456789, 1700000000123456);
  AVBufferRef *buffer = assemble(frame.get(), nullptr);
  ASSERT_NE(nullptr, buffer);
  uint8_t *data = buffer->data;
  AVPacketPtr packet(util_ryx2av_create_packet(frame.get(), buffer, 3));
  ASSERT_NE(nullptr, packet);
  // The very same reference, not a second one: after success the caller must no longer unref it.
  EXPECT_EQ(buffer, packet->buf);
  EXPECT_EQ(data, packet->data);
  EXPECT_EQ(7, packet->size);
  EXPECT_EQ(123456789, packet->pts);
  EXPECT_EQ(123456789, packet->dts);
  EXPECT_EQ(1700000000123456, packet->pos);
  EXPECT_EQ(0, packet->duration);
  EXPECT_EQ(3, packet->stream_index);
  EXPECT_EQ(0, packet->flags);
  EXPECT_EQ(0, packet->side_data_elems) << "no mark, no side data";
  EXPECT_EQ(0u, util_ryx2av_read_segment_start(packet.get()));
  // The dispatch makes packets reference-counted; they already are, so nothing is copied.
  ASSERT_EQ(0, av_packet_make_refcounted(packet.get()));
  EXPECT_EQ(data, packet->data);
}

TEST(Packet, SegmentStartMarkIsSideData82) {
  FramePtr frame = make_frame(5, {});
  ryx_sim_frame_set_segment_start(frame.get(), 7);
  AVPacketPtr packet(util_ryx2av_create_packet(frame.get(), av_buffer_alloc(8), 0));
  ASSERT_EQ(1, packet->side_data_elems);
  EXPECT_EQ(82, ryx_test_side_data_type(packet.get(), 0));
  EXPECT_EQ(4u, packet->side_data[0].size);
  EXPECT_EQ(7u, util_ryx2av_read_segment_start(packet.get()));
  EXPECT_EQ(AV_PKT_FLAG_KEY, packet->flags);
}

// Without memory for the packet the buffer stays the caller's, whole.
TEST(Packet, NoMemoryLeavesTheBufferWithTheCaller) {
  MemorySource source(true);
  FramePtr frame = make_frame(5, {kFrame264}, 8);
  AVBufferRef *buffer = assemble(frame.get(), source.gemla());
  ASSERT_NE(nullptr, buffer);
  {
    // Set only after the buffer exists, so the packet's own allocation is what fails; the scope
    // lifts the limit again before the cleanup.
    FfmpegAllocLimit limit(16);
    EXPECT_EQ(nullptr, util_ryx2av_create_packet(frame.get(), buffer, 0));
  }
  // A count of 1 shows that the failed call neither dropped the reference nor kept one of its own.
  EXPECT_EQ(1, av_buffer_get_ref_count(buffer));
  EXPECT_EQ(0x65, buffer->data[4]);
  av_buffer_unref(&buffer);
  EXPECT_EQ(0u, source.blocks_in_use());
}

// The plug-in frees its pool when the framework frees the reader, while the framework may
// still hold packets and release them on another thread.
TEST(Packet, ReleasedAfterThePoolHandleOnAnotherThread) {
  // A baseline, since the count covers allocators beyond this test's pool.
  size_t live = gemla_sim_live_allocators();
  Gemla *gemla = gemla_create();
  std::vector<AVPacket *> packets;
  for (int i = 0; i < 8; i++) {
    FramePtr frame = make_frame(i == 0 ? 5 : 1, {kFrame264}, 8);
    AVBufferRef *buffer = assemble(frame.get(), gemla);
    ASSERT_NE(nullptr, buffer);
    packets.push_back(util_ryx2av_create_packet(frame.get(), buffer, 0));
    ASSERT_NE(nullptr, packets.back());
  }
  GemlaStats stats;
  gemla_sim_get_stats(gemla, &stats);
  EXPECT_EQ(8u, stats.blocks_in_use);
  gemla_free(gemla);
  // The handle is gone, but eight outstanding blocks still keep its allocator alive.
  EXPECT_EQ(live + 1, gemla_sim_live_allocators());
  std::thread framework([&packets] {
    for (AVPacket *packet : packets) {
      EXPECT_EQ(0x65, packet->data[4]) << "payload intact until released";
      // This clears only the loop's copy of the pointer; the vector's entries dangle from here on.
      av_packet_free(&packet);
    }
  });
  // Joined before counting, because the allocator goes away only with the last block released on
  // that thread.
  framework.join();
  EXPECT_EQ(live, gemla_sim_live_allocators());
}

}  // namespace

namespace {

using PacketDeathTest = ::testing::Test;

TEST_F(PacketDeathTest, NullFrameOrBufferIsAFatalBug) {
  // This style runs the test binary afresh for each death check instead of continuing in a bare
  // fork, which matters in a process that also starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  FramePtr frame = make_frame(5, {});
  // The statement runs only in the child process, so the parent never allocates this buffer.
  EXPECT_DEATH(util_ryx2av_create_packet(nullptr, av_buffer_alloc(8), 0), "ryx_frame != NULL");
  EXPECT_DEATH(util_ryx2av_create_packet(frame.get(), nullptr, 0), "av_buffer != NULL");
}

}  // namespace
