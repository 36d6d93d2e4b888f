// live_picture.h: the simulated camera's moving test picture.
//
// Colour bars that scroll sideways, a square that bounces off the edges, and the frame
// number in large digits in the top left corner, so that a person watching the capture
// sees it move and can tell frames apart, and a test can tell which frame it decoded.
#ifndef RYX_SIM_LIVE_PICTURE_H
#define RYX_SIM_LIVE_PICTURE_H

#include <cstddef>
#include <cstdint>

namespace ryx_sim {

// Three 8-bit planes of a 4:2:0 picture; width and height are even.
struct PlanarPicture {
  uint8_t *plane[3];
  int stride[3];
  int width;
  int height;
};

// Draws frame number `index` into the picture.
void live_picture_draw(const PlanarPicture &picture, uint64_t index);

}  // namespace ryx_sim

#endif  // RYX_SIM_LIVE_PICTURE_H
