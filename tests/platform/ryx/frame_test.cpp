// Scripted frames: chunks handed out one by one and then the end chunk, and the odd
// results that the buffer assembly must survive.
#include <gtest/gtest.h>

#include "ryx-sim.h"

namespace {

// Owns the one reference it is given and drops it at the end of the scope, also when an ASSERT
// leaves the test early. The conversion lets it be passed straight to the C functions. It must not
// be copied, or the same reference would be dropped twice.
struct FramePtr {
  RyxFrame *frame;
  explicit FramePtr(RyxFrame *f) : frame(f) {}
  ~FramePtr() { g_clear_object(&frame); }
  operator RyxFrame *() const { return frame; }
};

const guint8 kA[] = {0, 0, 0, 1, 0x65, 0xAA};
const guint8 kB[] = {0xBB, 0xCC, 0xDD};

TEST(RyxFrame, HandsOutItsChunksThenTheEndChunkForEver) {
  FramePtr frame(ryx_sim_frame_new(RYX_FRAME_TYPE_H264_IDR));
  ryx_sim_frame_add_chunk(frame, kA, sizeof kA);
  ryx_sim_frame_add_chunk(frame, kB, sizeof kB);
  ryx_sim_frame_add_chunk(frame, nullptr, 100);  // a size without data
  ryx_sim_frame_set_header_size(frame, 4);
  ryx_sim_frame_set_sequence_nbr(frame, 77);
  ryx_sim_frame_set_timestamps(frame, 1000, -5);
  ryx_sim_frame_set_segment_start(frame, 3);

  EXPECT_EQ(RYX_FRAME_TYPE_H264_IDR, ryx_frame_get_frame_type(frame));
  // The size counts the announced 100 bytes although they have no data: 6 + 3 + 100 = 109.
  EXPECT_EQ(sizeof kA + sizeof kB + 100, ryx_frame_get_size(frame));
  EXPECT_EQ(4u, ryx_frame_get_header_size(frame));
  EXPECT_EQ(77u, ryx_frame_get_sequence_nbr(frame));
  EXPECT_EQ(1000, ryx_frame_get_timestamp(frame));
  EXPECT_EQ(-5, ryx_frame_get_custom_timestamp(frame));
  EXPECT_EQ(3u, ryx_frame_is_segment_start(frame));
  // The default passed is TRUE, so FALSE can only come from an "empty" entry that is really there.
  EXPECT_FALSE(ryx_map_get_boolean(ryx_frame_get_extra_info(frame), "empty", TRUE));

  RyxChunk chunk = ryx_frame_take_chunk(frame, nullptr);
  ASSERT_EQ(sizeof kA, chunk.size);
  EXPECT_EQ(0, memcmp(kA, chunk.data, sizeof kA));
  EXPECT_NE(kA, chunk.data) << "the frame keeps its own copy";
  GError *error = nullptr;
  chunk = ryx_frame_take_chunk(frame, &error);
  ASSERT_EQ(sizeof kB, chunk.size);
  EXPECT_EQ(0, memcmp(kB, chunk.data, sizeof kB));
  // This is not the end chunk: its data is null, but its size is 100. The end chunk has neither
  // data nor size.
  chunk = ryx_frame_take_chunk(frame, &error);
  EXPECT_EQ(nullptr, chunk.data);
  EXPECT_EQ(100u, chunk.size);
  for (int i = 0; i < 2; i++) {
    chunk = ryx_frame_take_chunk(frame, &error);
    EXPECT_EQ(nullptr, chunk.data);
    EXPECT_EQ(0u, chunk.size);
    EXPECT_EQ(0, chunk.status);
  }
  EXPECT_EQ(nullptr, error);
  // Three scripted chunks and two end chunks; takes past the end are counted too.
  EXPECT_EQ(5u, ryx_sim_frame_takes(frame));
}

TEST(RyxFrame, SizeOverrideAndEmptyMark) {
  FramePtr frame(ryx_sim_frame_new(RYX_FRAME_TYPE_JPEG));
  ryx_sim_frame_add_chunk(frame, kB, sizeof kB);
  // The override replaces the sum of the chunks, which would be 3.
  ryx_sim_frame_set_size(frame, 1);
  ryx_sim_frame_set_empty(frame, TRUE);
  EXPECT_EQ(1u, ryx_frame_get_size(frame));
  EXPECT_TRUE(ryx_map_get_boolean(ryx_frame_get_extra_info(frame), "empty", FALSE));
  EXPECT_EQ(0u, ryx_frame_get_sequence_nbr(frame));
  // Only that frame: frames that are not empty share their extra info.
  FramePtr other(ryx_sim_frame_new(RYX_FRAME_TYPE_JPEG));
  EXPECT_FALSE(ryx_map_get_boolean(ryx_frame_get_extra_info(other), "empty", TRUE));
  // Swapping the marks shows that neither call writes into the shared extra info: one frame
  // returns to the not-empty state, the other leaves it, and a frame made afterwards is still not
  // empty.
  ryx_sim_frame_set_empty(frame, FALSE);
  ryx_sim_frame_set_empty(other, TRUE);
  EXPECT_FALSE(ryx_map_get_boolean(ryx_frame_get_extra_info(frame), "empty", TRUE));
  FramePtr third(ryx_sim_frame_new(RYX_FRAME_TYPE_JPEG));
  EXPECT_FALSE(ryx_map_get_boolean(ryx_frame_get_extra_info(third), "empty", TRUE));
}

// A marked failure hands out nothing (the chunk stays next); an unmarked one hands out
// the chunk with the error set anyway. A take without an error location still fails.
TEST(RyxFrame, ScriptedTakeFailures) {
  FramePtr frame(ryx_sim_frame_new(RYX_FRAME_TYPE_H264_P));
  ryx_sim_frame_add_chunk(frame, kA, sizeof kA);
  ryx_sim_frame_add_chunk(frame, kB, sizeof kB);
  // The index counts takes, not chunks. Take 0 fails, take 1 gives kA, take 2 gives kB with an
  // error, take 3 fails, and take 4 finds the end.
  ryx_sim_frame_fail_take(frame, 0, RYX_ERROR_IO, "first", TRUE);
  ryx_sim_frame_fail_take(frame, 2, RYX_ERROR_BROKEN_PIPE, "third", FALSE);
  ryx_sim_frame_fail_take(frame, 3, RYX_ERROR_TIMED_OUT, "fourth", TRUE);

  RyxChunk chunk = ryx_frame_take_chunk(frame, nullptr);
  EXPECT_EQ(RYX_CHUNK_STATUS_FAILED, chunk.status);
  EXPECT_EQ(nullptr, chunk.data);

  GError *error = nullptr;
  chunk = ryx_frame_take_chunk(frame, &error);
  // The failure of take 0 was reported without an error location, and it must not surface on this
  // later take.
  EXPECT_EQ(nullptr, error);
  EXPECT_EQ(sizeof kA, chunk.size);

  chunk = ryx_frame_take_chunk(frame, &error);
  ASSERT_NE(nullptr, error);
  EXPECT_TRUE(g_error_matches(error, RYX_ERROR, RYX_ERROR_BROKEN_PIPE));
  EXPECT_STREQ("third", error->message);
  // Status and error disagree on purpose here: the status is 0 and the data is valid while the
  // error is set, so a caller that looks at just one of them sees half the result.
  EXPECT_EQ(0, chunk.status);
  EXPECT_EQ(sizeof kB, chunk.size);
  // A GError location must be null before it is passed on again, so each expected error is cleared
  // before the next take.
  g_clear_error(&error);

  chunk = ryx_frame_take_chunk(frame, &error);
  EXPECT_EQ(RYX_CHUNK_STATUS_FAILED, chunk.status);
  ASSERT_NE(nullptr, error);
  EXPECT_EQ(RYX_ERROR_TIMED_OUT, error->code);
  g_clear_error(&error);

  chunk = ryx_frame_take_chunk(frame, &error);
  EXPECT_EQ(nullptr, chunk.data);
  EXPECT_EQ(0u, chunk.size);
  EXPECT_EQ(0, chunk.status);
  // Failed takes count as well: two marked failures, two chunks and one end chunk.
  EXPECT_EQ(5u, ryx_sim_frame_takes(frame));
}

}  // namespace
