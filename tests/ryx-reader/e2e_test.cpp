// Real H.264 streams through the loaded plug-in: the packets it delivers, decoded with the
// caps' codec record, give the pictures of decoding the original stream.
#include <glib-object.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "reader_host.h"
#include "support/av_peers.h"
#include "support/bitstreams.h"

namespace ryx_test {
namespace {

using EndToEndTest = ReaderTest;

TEST_F(EndToEndTest, RealH264FramesDecodeToTheOriginalPictures) {
  // Streams that begin with an IDR carrying its parameter sets, as a camera's do.
  for (const char *name : {"SVA_Base_B.264", "cars_320x240.h264"}) {
    SCOPED_TRACE(name);
    std::vector<uint8_t> file = read_file(bitstreams_dir() + "/h264/" + name);
    std::vector<Bytes> units = split_access_units(AV_CODEC_ID_H264, file);
    ASSERT_GT(units.size(), 2u);

    packets_.clear();
    start_reader("videocodec=h264&fps=25");
    gint64 pts = 0;
    for (guint i = 0; i < units.size(); i++) {
      GError *error = nullptr;
      RyxFrame *frame = ryx_sim_frame_new_from_access_unit(RYX_FORMAT_H264, units[i].data(),
                                                           units[i].size(), 0, &error);
      ASSERT_NE(frame, nullptr) << error->message;
      pts += 40000;
      ryx_sim_frame_set_timestamps(frame, pts, pts);
      ryx_sim_stream_push_frame(stream(), frame);
      drain();
    }
    // The last packet stays held until a next frame gives its duration.
    ASSERT_EQ(packets_.size(), units.size() - 1);
    EXPECT_TRUE(packets_[0]->flags & AV_PKT_FLAG_KEY);
    EXPECT_EQ(packets_[1]->pts - packets_[0]->pts, packets_[0]->duration);

    GHashTable *caps = common_reader_get_caps(reader_);
    ASSERT_STREQ(static_cast<const char *>(g_hash_table_lookup(caps, "codec")), "h264");
    const auto *extradata = static_cast<const uint8_t *>(g_hash_table_lookup(caps, "extradata"));
    const int extradata_size =
        atoi(static_cast<const char *>(g_hash_table_lookup(caps, "extradatasize")));
    ASSERT_GT(extradata_size, 0);

    std::vector<Bytes> delivered;
    for (AVPacket *packet : packets_) {
      delivered.emplace_back(packet->data, packet->data + packet->size);
    }
    std::vector<Bytes> original(units.begin(), units.end() - 1);
    Decoded ours =
        decode(AV_CODEC_ID_H264, nullptr, {extradata, size_t(extradata_size)}, delivered);
    Decoded reference = decode(AV_CODEC_ID_H264, nullptr, {}, original);
    ASSERT_EQ(ours.error, "");
    ASSERT_EQ(reference.error, "");
    EXPECT_EQ(ours.pictures.size(), original.size());
    EXPECT_EQ(ours.pictures, reference.pictures);
    free_reader();
    for (AVPacket *packet : packets_) {
      av_packet_free(&packet);
    }
    packets_.clear();
  }
}

}  // namespace
}  // namespace ryx_test
