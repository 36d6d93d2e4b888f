// reader_host.h: a framework host for plug-in tests: loads the built plug-in by path,
// records what it delivers, and runs the default main context.
#ifndef RYX_TEST_PLUGIN_READER_HOST_H
#define RYX_TEST_PLUGIN_READER_HOST_H

#include <common-reader.h>
#include <gtest/gtest.h>
#include <ryx-sim.h>
extern "C" {
#include <libavcodec/packet.h>
}

#include <atomic>
#include <string>
#include <vector>

#include "support/log_capture.h"

namespace ryx_test {

struct Lost {
  guint32 lost;
  guint32 sequence;
};

class ReaderTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A record with the framework's fields filled; prebuffering as given.
  CommonParameters *create(gint32 buffer_ms = 0, gboolean prebuffering = FALSE);
  // create() and setup; fails the test when setup fails.
  CommonParameters *start_reader(const char *options, gint32 buffer_ms = 0,
                                 gboolean prebuffering = FALSE);
  void free_reader();
  // Runs the default main context until nothing is ready.
  void drain();
  // A JPEG frame whose bytes encode its index, with timestamps and a sequence number.
  static RyxFrame *jpeg_frame(guint32 sequence, gint64 pts);
  RyxStream *stream() { return ryx_sim_last_stream(); }
  std::vector<std::string> infos() const { return log_.at(G_LOG_LEVEL_INFO); }
  std::vector<std::string> warnings() const { return log_.at(G_LOG_LEVEL_WARNING); }

  static gboolean on_packet(gpointer user_data, AVPacket *packet, gint32 stream_index);
  static gboolean on_frames_lost(gpointer user_data, guint32 lost, guint32 sequence);

  LogCapture log_;
  CommonReaderPlugin *plugin_ = nullptr;
  CommonParameters *reader_ = nullptr;
  std::vector<AVPacket *> packets_;
  std::vector<Lost> lost_;
  std::atomic<int> ends_{0};
  bool report_lost_ = true;
};

}  // namespace ryx_test

#endif  // RYX_TEST_PLUGIN_READER_HOST_H
