// reader_host.cpp: the test host of the plug-in.
#include "reader_host.h"

#include <glib-object.h>

namespace ryx_test {

void ReaderTest::SetUp() {
  ryx_sim_reset();
  GError *error = nullptr;
  plugin_ = common_reader_plugin_open(RYX_READER_LIBRARY, &error);
  ASSERT_NE(plugin_, nullptr) << error->message;
}

// The order matters: the reader goes first, drain() then runs what is still pending, and the
// library is closed last because the reader's code lives in it.
void ReaderTest::TearDown() {
  free_reader();
  drain();
  for (AVPacket *packet : packets_) {
    av_packet_free(&packet);
  }
  common_reader_plugin_close(plugin_);
  EXPECT_EQ(ryx_sim_streams_alive(), 0u) << "a stream outlived its reader";
  ryx_sim_reset();
}

// Reads report_lost_ here, so a test has to change it beforehand. on_packet() checks the stream
// index 3 again, and user_data leads the static callbacks back to the fixture.
CommonParameters *ReaderTest::create(gint32 buffer_ms, gboolean prebuffering) {
  CommonReaderConfig config = {};
  config.on_packet = on_packet;
  config.on_frames_lost = report_lost_ ? on_frames_lost : nullptr;
  config.user_data = this;
  config.stream_index = 3;
  config.buffer_ms = buffer_ms;
  config.prebuffering = prebuffering;
  config.log_prefix = "[cam] ";
  reader_ = common_reader_create(plugin_, &config);
  return reader_;
}

CommonParameters *ReaderTest::start_reader(const char *options, gint32 buffer_ms,
                                           gboolean prebuffering) {
  create(buffer_ms, prebuffering);
  GError *error = nullptr;
  gboolean ok = common_reader_setup(reader_, options, &error);
  EXPECT_TRUE(ok) << (error ? error->message : "no error");
  g_clear_error(&error);
  return reader_;
}

// Clearing reader_ keeps TearDown from passing an already freed reader when a test has freed it
// early.
void ReaderTest::free_reader() {
  common_reader_free(reader_);
  reader_ = nullptr;
}

// The limit of 1000 ends the loop when a source stays ready.
void ReaderTest::drain() {
  for (int i = 0; i < 1000 && g_main_context_iteration(nullptr, FALSE); i++) {
  }
}

// Only the low byte of the sequence goes into the data: 4294967295 becomes 0xff.
RyxFrame *ReaderTest::jpeg_frame(guint32 sequence, gint64 pts) {
  RyxFrame *frame = ryx_sim_frame_new(RYX_FRAME_TYPE_JPEG);
  const guint8 bytes[] = {0xff, 0xd8, 0xff, 0xe0, static_cast<guint8>(sequence), 0xff, 0xd9};
  ryx_sim_frame_add_chunk(frame, bytes, sizeof bytes);
  ryx_sim_frame_set_sequence_nbr(frame, sequence);
  ryx_sim_frame_set_timestamps(frame, pts, pts + 1000000);
  return frame;
}

// Keeps the packet itself, not a copy, so the fixture owns it until TearDown frees it. A null
// packet marks an end.
gboolean ReaderTest::on_packet(gpointer user_data, AVPacket *packet, gint32 stream_index) {
  auto *self = static_cast<ReaderTest *>(user_data);
  EXPECT_EQ(stream_index, 3);
  if (packet == nullptr) {
    self->ends_++;
  } else {
    self->packets_.push_back(packet);
  }
  return TRUE;
}

gboolean ReaderTest::on_frames_lost(gpointer user_data, guint32 lost, guint32 sequence) {
  static_cast<ReaderTest *>(user_data)->lost_.push_back({lost, sequence});
  return TRUE;
}

}  // namespace ryx_test
