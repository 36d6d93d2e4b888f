// The segment-start mark: written as side data 82 of 4 bytes, read back through copies of
// the packet as the framework makes them, and 0 for everything that is not such a mark.
#include <gtest/gtest.h>

#include "common/deleters.h"
#include "helpers.h"
#include "util_ryx2av/side_data.h"

using ryx_reader::AVPacketPtr;

namespace {

TEST(SegmentStart, MarkIsOneFourByteEntryThatSurvivesPacketCopies) {
  AVPacketPtr packet(av_packet_alloc());
  ASSERT_EQ(0, util_ryx2av_add_segment_start(packet.get(), 0xDEADBEEF));
  ASSERT_EQ(1, packet->side_data_elems);
  EXPECT_EQ(82, ryx_test_side_data_type(packet.get(), 0));
  EXPECT_EQ(4u, packet->side_data[0].size);
  EXPECT_EQ(0xDEADBEEFu, util_ryx2av_read_segment_start(packet.get()));

  AVPacketPtr copy(av_packet_alloc());
  ASSERT_EQ(0, av_packet_ref(copy.get(), packet.get()));
  EXPECT_EQ(0xDEADBEEFu, util_ryx2av_read_segment_start(copy.get()));
}

TEST(SegmentStart, ReadsZeroForAnythingElse) {
  EXPECT_EQ(0u, util_ryx2av_read_segment_start(nullptr));

  AVPacketPtr plain(av_packet_alloc());
  EXPECT_EQ(0u, util_ryx2av_read_segment_start(plain.get()));

  const uint8_t eight[8] = {7, 0, 0, 0, 7, 0, 0, 0};
  AVPacketPtr wrong_size(av_packet_alloc());
  ASSERT_EQ(0, ryx_test_add_side_data_82(wrong_size.get(), eight, sizeof eight));
  EXPECT_EQ(0u, util_ryx2av_read_segment_start(wrong_size.get()));

  AVPacketPtr other_type(av_packet_alloc());
  ASSERT_NE(nullptr, av_packet_new_side_data(other_type.get(), AV_PKT_DATA_NEW_EXTRADATA, 4));
  EXPECT_EQ(0u, util_ryx2av_read_segment_start(other_type.get()));
}

}  // namespace
