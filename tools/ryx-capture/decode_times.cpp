// decode_times.cpp: a decode time for each packet from the presentation times so far.
#include "decode_times.h"

#include <algorithm>

namespace ryx_capture {

DecodeTimes::DecodeTimes(int reorder_depth, int64_t frame_duration)
    : depth_(std::max(reorder_depth, 0)), frame_duration_(std::max<int64_t>(frame_duration, 1)) {}

int64_t DecodeTimes::next(int64_t *pts) {
  if (count_ == 0) {
    first_pts_ = *pts;
  }
  shown_.push(*pts);
  int64_t dts;
  if (count_ < depth_) {
    dts = first_pts_ - (depth_ - count_) * frame_duration_;
  } else {
    dts = shown_.top();
    shown_.pop();
  }
  count_++;
  // Every decode time after the one before, and none after its own picture is shown.
  if (last_dts_ != INT64_MIN && dts <= last_dts_) {
    dts = last_dts_ + 1;
  }
  if (*pts < dts) {
    *pts = dts;
  }
  last_dts_ = dts;
  return dts;
}

}  // namespace ryx_capture
