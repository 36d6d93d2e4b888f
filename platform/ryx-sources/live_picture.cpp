// live_picture.cpp: draws the simulated camera's moving test picture.
#include "live_picture.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace ryx_sim {
namespace {

struct Yuv {
  uint8_t y, u, v;
};

// Colour bars in BT.601 limited range: white, yellow, cyan, green, magenta, red, blue,
// black.
constexpr Yuv kBars[8] = {{235, 128, 128}, {210, 16, 146}, {170, 166, 16}, {145, 54, 34},
                          {106, 202, 222}, {81, 90, 240},  {41, 240, 110}, {16, 128, 128}};
constexpr Yuv kSquare = {180, 60, 200};
constexpr Yuv kDigitBox = {16, 128, 128};
constexpr Yuv kDigit = {235, 128, 128};

// 5x7 digits, one row per byte, the leftmost pixel in bit 4.
constexpr uint8_t kFont[10][7] = {
    {0x0e, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0e}, {0x04, 0x0c, 0x04, 0x04, 0x04, 0x04, 0x0e},
    {0x0e, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1f}, {0x1f, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0e},
    {0x02, 0x06, 0x0a, 0x12, 0x1f, 0x02, 0x02}, {0x1f, 0x10, 0x1e, 0x01, 0x01, 0x11, 0x0e},
    {0x06, 0x08, 0x10, 0x1e, 0x11, 0x11, 0x0e}, {0x1f, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08},
    {0x0e, 0x11, 0x11, 0x0e, 0x11, 0x11, 0x0e}, {0x0e, 0x11, 0x11, 0x0f, 0x01, 0x02, 0x0c}};
constexpr int kGlyphWidth = 5;
constexpr int kGlyphHeight = 7;
constexpr int kGlyphAdvance = 6;

// Fills a rectangle in luma coordinates, clipped to the picture; chroma follows at half
// resolution.
void fill_rect(const PlanarPicture &p, int x0, int y0, int x1, int y1, Yuv colour) {
  x0 = std::clamp(x0, 0, p.width);
  x1 = std::clamp(x1, 0, p.width);
  y0 = std::clamp(y0, 0, p.height);
  y1 = std::clamp(y1, 0, p.height);
  if (x0 >= x1 || y0 >= y1) {
    return;
  }
  for (int y = y0; y < y1; y++) {
    memset(p.plane[0] + static_cast<ptrdiff_t>(y) * p.stride[0] + x0, colour.y, x1 - x0);
  }
  const int cx0 = x0 / 2, cx1 = (x1 + 1) / 2;
  for (int y = y0 / 2; y < (y1 + 1) / 2; y++) {
    memset(p.plane[1] + static_cast<ptrdiff_t>(y) * p.stride[1] + cx0, colour.u, cx1 - cx0);
    memset(p.plane[2] + static_cast<ptrdiff_t>(y) * p.stride[2] + cx0, colour.v, cx1 - cx0);
  }
}

// A position that runs back and forth over [0, range].
int bounce(uint64_t index, int speed, int range) {
  if (range <= 0) {
    return 0;
  }
  const uint64_t period = 2 * static_cast<uint64_t>(range);
  const uint64_t t = (index * static_cast<uint64_t>(speed)) % period;
  return static_cast<int>(t <= static_cast<uint64_t>(range) ? t : period - t);
}

void draw_bars(const PlanarPicture &p, uint64_t index) {
  // The bars move by a visible step whatever the size: about a 160th of the width.
  const uint64_t step = std::max(2, p.width / 160);
  const int bar_width = std::max(1, p.width / 8);
  const uint64_t shift = (index * step) % (static_cast<uint64_t>(bar_width) * 8);
  uint8_t *row_y = p.plane[0];
  for (int x = 0; x < p.width; x++) {
    row_y[x] = kBars[((x + shift) / bar_width) % 8].y;
  }
  uint8_t *row_u = p.plane[1];
  uint8_t *row_v = p.plane[2];
  for (int x = 0; x < p.width / 2; x++) {
    const Yuv &c = kBars[((2 * x + shift) / bar_width) % 8];
    row_u[x] = c.u;
    row_v[x] = c.v;
  }
  for (int y = 1; y < p.height; y++) {
    memcpy(p.plane[0] + static_cast<ptrdiff_t>(y) * p.stride[0], row_y, p.width);
  }
  for (int y = 1; y < p.height / 2; y++) {
    memcpy(p.plane[1] + static_cast<ptrdiff_t>(y) * p.stride[1], row_u, p.width / 2);
    memcpy(p.plane[2] + static_cast<ptrdiff_t>(y) * p.stride[2], row_v, p.width / 2);
  }
}

void draw_number(const PlanarPicture &p, uint64_t index) {
  std::string text = std::to_string(index);
  if (text.size() < 6) {
    text.insert(0, 6 - text.size(), '0');
  }
  // Even scale and offsets keep every glyph pixel on whole chroma samples.
  const int scale = std::max(2, (p.height / 60) & ~1);
  const int margin = scale;
  const int width = static_cast<int>(text.size()) * kGlyphAdvance * scale + margin;
  fill_rect(p, 0, 0, width + margin, kGlyphHeight * scale + 2 * margin, kDigitBox);
  for (size_t i = 0; i < text.size(); i++) {
    const uint8_t *glyph = kFont[text[i] - '0'];
    const int gx = margin + static_cast<int>(i) * kGlyphAdvance * scale;
    for (int row = 0; row < kGlyphHeight; row++) {
      for (int col = 0; col < kGlyphWidth; col++) {
        if (glyph[row] & (0x10 >> col)) {
          const int x = gx + col * scale, y = margin + row * scale;
          fill_rect(p, x, y, x + scale, y + scale, kDigit);
        }
      }
    }
  }
}

}  // namespace

void live_picture_draw(const PlanarPicture &picture, uint64_t index) {
  draw_bars(picture, index);
  const int side = std::max(8, picture.height / 6) & ~1;
  const int x = bounce(index, std::max(2, picture.width / 100), picture.width - side) & ~1;
  const int y = bounce(index, std::max(2, picture.height / 80), picture.height - side) & ~1;
  fill_rect(picture, x, y, x + side, y + side, kSquare);
  draw_number(picture, index);
}

}  // namespace ryx_sim
