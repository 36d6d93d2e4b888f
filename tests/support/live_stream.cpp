// live_stream.cpp: reads a stand-in stream as the plug-in does.
#include "support/live_stream.h"

#include <gtest/gtest.h>
#include <poll.h>

namespace ryx_test {

// Plays a client of the simulated live source: settings go in, and each buffer comes back as a
// Frame that owns its bytes. run_stream() waits on the stream's descriptor, copies each buffer
// through take_frame(), releases it and then calls the hook. Problems become test failures, and
// the frames gathered until then are still returned.
MapPtr settings_for(RyxFormat format, guint32 width, guint32 height) {
  MapPtr map(ryx_map_new());
  ryx_map_set_uint32(map.get(), "format", format);
  ryx_map_set_uint32(map.get(), "width", width);
  ryx_map_set_uint32(map.get(), "height", height);
  return map;
}

namespace {

Frame take_frame(RyxBuffer *buffer) {
  RyxFrame *ryx_frame = ryx_buffer_get_frame(buffer);
  Frame frame;
  frame.type = ryx_frame_get_frame_type(ryx_frame);
  frame.header_size = ryx_frame_get_header_size(ryx_frame);
  frame.sequence = ryx_frame_get_sequence_nbr(ryx_frame);
  frame.timestamp = ryx_frame_get_timestamp(ryx_frame);
  frame.custom_timestamp = ryx_frame_get_custom_timestamp(ryx_frame);
  frame.segment = ryx_frame_is_segment_start(ryx_frame);
  for (;;) {
    GError *error = nullptr;
    RyxChunk chunk = ryx_frame_take_chunk(ryx_frame, &error);
    // The message is evaluated only when the expectation fails, so a null error is not
    // dereferenced here.
    EXPECT_EQ(error, nullptr) << error->message;
    g_clear_error(&error);
    // Null data marks the end of the frame; a failed chunk also ends it, and the size check below
    // then shows any bytes lost.
    if (chunk.data == nullptr || chunk.status == RYX_CHUNK_STATUS_FAILED) {
      break;
    }
    frame.bytes.insert(frame.bytes.end(), chunk.data, chunk.data + chunk.size);
  }
  EXPECT_EQ(frame.bytes.size(), ryx_frame_get_size(ryx_frame));
  return frame;
}

}  // namespace

StreamRun run_stream(RyxMap *settings, RyxSimLiveConfig config, const Hook &hook) {
  ryx_sim_set_source(ryx_sim_live_source(), &config);
  StreamRun run;
  GError *error = nullptr;
  RyxStream *stream = ryx_stream_new(settings, nullptr, &error);
  if (stream == nullptr || !ryx_stream_start(stream, &error)) {
    ADD_FAILURE() << "stream did not start: " << (error ? error->message : "?");
    g_clear_error(&error);
    if (stream) {
      g_object_unref(stream);
    }
    return run;
  }
  const gint fd = ryx_stream_get_fd(stream, &error);
  EXPECT_GE(fd, 0);
  while (!run.hung_up) {
    // poll reports a hang-up even though only POLLIN is requested, so revents is not examined: the
    // error from get_buffer tells a closed stream from one with nothing to take yet.
    struct pollfd pfd = {fd, POLLIN, 0};
    if (poll(&pfd, 1, 20000) <= 0) {
      ADD_FAILURE() << "no frame for 20 s";
      break;
    }
    RyxBuffer *buffer = ryx_stream_get_buffer(stream, &error);
    if (buffer == nullptr) {
      if (error->code == RYX_ERROR_CLOSED) {
        run.hung_up = true;
      } else if (error->code != RYX_ERROR_WOULD_BLOCK) {
        ADD_FAILURE() << "get_buffer: " << error->message;
        g_clear_error(&error);
        break;
      }
      g_clear_error(&error);
      continue;
    }
    // Read before the chunks are copied, so the copying does not add to the measured arrival time.
    const gint64 taken_us = g_get_monotonic_time();
    run.frames.push_back(take_frame(buffer));
    run.frames.back().taken_us = taken_us;
    EXPECT_TRUE(ryx_stream_buffer_unref(stream, &buffer, nullptr));
    if (hook) {
      // The index counts from 0, and config is the same object whose address was given to the
      // source above.
      hook(stream, run.frames.size() - 1, config);
    }
  }
  // The drop count has to be read while the stream is still referenced.
  run.dropped = ryx_sim_stream_frames_dropped(stream);
  g_object_unref(stream);
  return run;
}

}  // namespace ryx_test
