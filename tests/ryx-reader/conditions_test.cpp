// The buffer source's reading of its fd's conditions, with an fd that reports data and a
// hang-up at once (the service's own fds hang up only once drained).
#include <glib-object.h>
#include <gtest/gtest.h>
#include <ryx-sim.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "ryx-reader/reader.h"

namespace {

gboolean count_ends(gpointer user_data, AVPacket *packet, gint32) {
  if (packet == nullptr) {
    ++*static_cast<int *>(user_data);
  } else {
    av_packet_free(&packet);
  }
  return TRUE;
}

TEST(DispatchConditions, HangUpWithDataReportsOnlyTheEndAndTakesNothing) {
  ryx_sim_reset();
  RyxReader *ryx_reader = reader_create_parameters();
  CommonParameters *common = &ryx_reader->common;
  int ends = 0;
  common->on_packet = count_ends;
  common->user_data = &ends;
  common->log_prefix = g_strdup("");
  GError *error = nullptr;
  ASSERT_TRUE(common->setup("videocodec=jpeg", common, &error));

  RyxFrame *frame = ryx_sim_frame_new(RYX_FRAME_TYPE_JPEG);
  const guint8 jpeg[] = {0xff, 0xd8, 0xff, 0xd9};
  ryx_sim_frame_add_chunk(frame, jpeg, sizeof jpeg);
  ryx_sim_stream_push_frame(ryx_reader->stream, frame);

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(write(fds[1], "x", 1), 1);
  close(fds[1]);
  g_source_remove_unix_fd(ryx_reader->buffer_source, ryx_reader->fd);
  ryx_reader->fd =
      g_source_add_unix_fd(ryx_reader->buffer_source, fds[0], static_cast<GIOCondition>(27));
  g_main_context_iteration(nullptr, FALSE);
  EXPECT_EQ(ends, 1);
  EXPECT_EQ(ryx_sim_stream_frames_queued(ryx_reader->stream), 1u);

  common->free(common);
  close(fds[0]);
  EXPECT_EQ(ryx_sim_streams_alive(), 0u);
}

// A hang-up that a nested loop of on_packet sees (here only on the buffer fd, which the
// service cannot do) is not reported inside that callback, the loop does not spin on it,
// and the dispatch after the callback reports it.
struct Nested {
  int ends = 0;
  int packets = 0;
  int depth = 0;
  int max_depth = 0;
  int iterations = 0;
  int write_end = -1;
};

gboolean hang_up_and_iterate(gpointer user_data, AVPacket *packet, gint32) {
  auto *nested = static_cast<Nested *>(user_data);
  nested->max_depth = std::max(nested->max_depth, ++nested->depth);
  if (packet == nullptr) {
    nested->ends++;
  } else {
    av_packet_free(&packet);
    if (nested->packets++ == 0) {
      close(nested->write_end);
      for (int i = 0; i < 100 && g_main_context_iteration(nullptr, FALSE); i++) {
        nested->iterations++;
      }
    }
  }
  nested->depth--;
  return TRUE;
}

TEST(DispatchConditions, AHangUpSeenByANestedLoopIsReportedAfterTheCallback) {
  ryx_sim_reset();
  RyxReader *ryx_reader = reader_create_parameters();
  CommonParameters *common = &ryx_reader->common;
  Nested nested;
  common->on_packet = hang_up_and_iterate;
  common->user_data = &nested;
  common->log_prefix = g_strdup("");
  GError *error = nullptr;
  ASSERT_TRUE(common->setup("videocodec=jpeg", common, &error));
  for (int i = 0; i < 2; i++) {
    RyxFrame *frame = ryx_sim_frame_new(RYX_FRAME_TYPE_JPEG);
    const guint8 jpeg[] = {0xff, 0xd8, 0xff, 0xd9};
    ryx_sim_frame_add_chunk(frame, jpeg, sizeof jpeg);
    ryx_sim_frame_set_timestamps(frame, (i + 1) * 1000, 0);
    ryx_sim_stream_push_frame(ryx_reader->stream, frame);
  }

  // Readable until the write end closes, then hung up.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(write(fds[1], "x", 1), 1);
  nested.write_end = fds[1];
  g_source_remove_unix_fd(ryx_reader->buffer_source, ryx_reader->fd);
  ryx_reader->fd =
      g_source_add_unix_fd(ryx_reader->buffer_source, fds[0], static_cast<GIOCondition>(27));
  ryx_reader->buffer_fd_number = fds[0];

  g_main_context_iteration(nullptr, FALSE);  // frame 1, held
  g_main_context_iteration(nullptr, FALSE);  // frame 2, delivering frame 1
  EXPECT_EQ(nested.packets, 1);
  EXPECT_EQ(nested.ends, 0) << "reported inside the callback";
  EXPECT_LT(nested.iterations, 100) << "the nested loop spun on the hang-up";
  g_main_context_iteration(nullptr, FALSE);
  EXPECT_EQ(nested.ends, 1);
  EXPECT_EQ(nested.max_depth, 1);

  common->free(common);
  close(fds[0]);
  EXPECT_EQ(ryx_sim_streams_alive(), 0u);
}

// A callback that iterates the main context finds the record's rule kept: the buffer fd
// keeps its tag in buffer_source while the dispatch that called it parks the fd. A nested
// iteration that finds the fd readable dispatches the buffer source once, which delivers
// nothing and parks the fd; further nested iterations do not see it; and once the callback
// has returned the frames that waited come as before.
struct Nesting {
  RyxReader *reader = nullptr;
  int packets = 0;
  std::vector<gboolean> nested;  // what each nested iteration returned
  bool tag_kept = true;
};

gboolean iterate_inside(gpointer user_data, AVPacket *packet, gint32) {
  auto *nesting = static_cast<Nesting *>(user_data);
  if (packet == nullptr) {
    return TRUE;
  }
  av_packet_free(&packet);
  if (nesting->packets++ == 0) {
    for (int i = 0; i < 3; i++) {
      nesting->nested.push_back(g_main_context_iteration(nullptr, FALSE));
      nesting->tag_kept = nesting->tag_kept && nesting->reader->buffer_source != nullptr &&
                          nesting->reader->fd != nullptr;
    }
  }
  return TRUE;
}

TEST(DispatchConditions, ANestedIterationKeepsTheBufferFdsTagAndDeliversNothing) {
  ryx_sim_reset();
  RyxReader *ryx_reader = reader_create_parameters();
  CommonParameters *common = &ryx_reader->common;
  Nesting nesting;
  nesting.reader = ryx_reader;
  common->on_packet = iterate_inside;
  common->user_data = &nesting;
  common->log_prefix = g_strdup("");
  GError *error = nullptr;
  ASSERT_TRUE(common->setup("videocodec=jpeg", common, &error));
  for (int i = 0; i < 4; i++) {
    RyxFrame *frame = ryx_sim_frame_new(RYX_FRAME_TYPE_JPEG);
    const guint8 jpeg[] = {0xff, 0xd8, 0xff, 0xd9};
    ryx_sim_frame_add_chunk(frame, jpeg, sizeof jpeg);
    ryx_sim_frame_set_timestamps(frame, (i + 1) * 1000, 0);
    ryx_sim_stream_push_frame(ryx_reader->stream, frame);
  }
  g_main_context_iteration(nullptr, FALSE);  // frame 1, held
  g_main_context_iteration(nullptr, FALSE);  // frame 2, delivering frame 1
  EXPECT_EQ(nesting.packets, 1);
  EXPECT_EQ(nesting.nested, (std::vector<gboolean>{TRUE, FALSE, FALSE}));
  EXPECT_TRUE(nesting.tag_kept);
  for (int i = 0; i < 10 && g_main_context_iteration(nullptr, FALSE); i++) {
  }
  EXPECT_EQ(nesting.packets, 3) << "frames 3 and 4 deliver 2 and 3";
  EXPECT_FALSE(ryx_reader->buffer_fd_parked);

  common->free(common);
  EXPECT_EQ(ryx_sim_streams_alive(), 0u);
}

}  // namespace
