// decode_times.h: decode timestamps for packets that carry only when they are shown.
//
// The plug-in stamps each packet with its frame's capture time (pts and dts alike) and
// lowers the dts of a packet that a later one undercuts, so a stream with B-frames comes
// in decode order with its pts out of order and dts that are no decode times. Muxers want
// dts that grow, none after its packet's pts. With the stream's reorder depth d (the
// pictures a decoder holds back), the decode time of packet i is the (i-d)-th smallest
// presentation time so far: the picture a decoder that holds d pictures shows then, and
// never one after the pts of a packet from i on. The first d packets step back from the
// first presentation time by whole frames.
#ifndef RYX_CAPTURE_DECODE_TIMES_H
#define RYX_CAPTURE_DECODE_TIMES_H

#include <cstdint>
#include <functional>
#include <queue>
#include <vector>

namespace ryx_capture {

class DecodeTimes {
 public:
  // frame_duration: one frame, in the packets' unit (1 when the rate is unknown).
  DecodeTimes(int reorder_depth, int64_t frame_duration);

  // The decode time of the next packet from its presentation time. A packet shown before
  // the decode time it must have (a stream reordered deeper than it says, or a restarted
  // stream's clock a little behind) is moved to that time: *pts changes then.
  int64_t next(int64_t *pts);

 private:
  const int depth_;
  const int64_t frame_duration_;
  int64_t count_ = 0;
  int64_t first_pts_ = 0;
  int64_t last_dts_ = INT64_MIN;
  std::priority_queue<int64_t, std::vector<int64_t>, std::greater<int64_t>> shown_;
};

}  // namespace ryx_capture

#endif  // RYX_CAPTURE_DECODE_TIMES_H
