// live_stream.h: reads a stream of the stand-in service as the plug-in does (fd, buffers,
// chunks) and keeps each frame's bytes and fields.
#ifndef RYX_TEST_LIVE_STREAM_H
#define RYX_TEST_LIVE_STREAM_H

#include <cstdint>
#include <functional>
#include <vector>

#include "common/deleters.h"
#include "ryx-sim.h"

namespace ryx_test {

struct Frame {
  RyxFrameType type = RYX_FRAME_TYPE_NONE;
  std::vector<uint8_t> bytes;  // the chunks joined: the encoder's access unit
  guint32 header_size = 0;
  guint32 sequence = 0;
  gint64 timestamp = 0;
  gint64 custom_timestamp = 0;
  guint32 segment = 0;
  gint64 taken_us = 0;  // the monotonic clock when the client got it
};

struct StreamRun {
  std::vector<Frame> frames;
  bool hung_up = false;
  guint dropped = 0;
};

using MapPtr = ryx_reader::GObjectPtr<RyxMap>;

// A settings map with "format", "width" and "height".
MapPtr settings_for(RyxFormat format, guint32 width, guint32 height);

// Called after frame `index` was taken; may act on the stream (request a key frame). The
// source's configuration tells what it reports (the pictures it has started).
using Hook = std::function<void(RyxStream *, size_t index, const RyxSimLiveConfig &config)>;

// Starts a live-camera stream with the settings and reads it until it hangs up; test
// failures are added on the way.
StreamRun run_stream(RyxMap *settings, RyxSimLiveConfig config, const Hook &hook = {});

}  // namespace ryx_test

#endif  // RYX_TEST_LIVE_STREAM_H
