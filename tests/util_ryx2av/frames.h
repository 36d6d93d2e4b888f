// frames.h: service frames and byte strings for the frame conversion tests.
#ifndef RYX_TEST_FRAMES_FRAMES_H
#define RYX_TEST_FRAMES_FRAMES_H

#include <gemla-sim.h>
#include <ryx-sim.h>
extern "C" {
#include <libavutil/mem.h>
}

#include <climits>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "common/deleters.h"

namespace ryx_test {

using Bytes = std::vector<uint8_t>;
using FramePtr = ryx_reader::GObjectPtr<RyxFrame>;

// The pieces back to back.
Bytes cat(std::initializer_list<Bytes> pieces);
// The 4-byte start code, and a 4-byte big-endian length.
Bytes sc();
Bytes be32(uint32_t value);

// A frame of the type whose chunks are copies of these.
FramePtr make_frame(int type, const std::vector<Bytes> &chunks, uint32_t header_size = 0);

// The memory source of a test: a fresh pool, or av_malloc (gemla() NULL).
class MemorySource {
 public:
  explicit MemorySource(bool pooled) : gemla_(pooled ? gemla_create() : nullptr) {}
  ~MemorySource() { gemla_free(gemla_); }
  MemorySource(const MemorySource &) = delete;
  MemorySource &operator=(const MemorySource &) = delete;

  Gemla *gemla() const { return gemla_; }
  // Blocks the pool has out; 0 for av_malloc, whose leaks ASan reports instead.
  size_t blocks_in_use() const;
  uint64_t allocations() const;

 private:
  Gemla *gemla_;
};

std::string source_name(bool pooled);

// While it lives, every av_malloc of more than max bytes fails (FFmpeg's own limit, which
// starts at INT_MAX): the allocations FFmpeg makes for buffers and packets fail on purpose.
class FfmpegAllocLimit {
 public:
  explicit FfmpegAllocLimit(size_t max) { av_max_alloc(max); }
  ~FfmpegAllocLimit() { av_max_alloc(INT_MAX); }
  FfmpegAllocLimit(const FfmpegAllocLimit &) = delete;
  FfmpegAllocLimit &operator=(const FfmpegAllocLimit &) = delete;
};

}  // namespace ryx_test

#endif  // RYX_TEST_FRAMES_FRAMES_H
