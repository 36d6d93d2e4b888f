// frames.cpp: service frames and byte strings for the frame conversion tests.
#include "frames.h"

namespace ryx_test {

// Builds service frames out of literal byte strings and reads the counters of a memory source. The
// byte helpers make the pieces, cat joins them in order, and make_frame copies them into a frame
// that the returned pointer owns.
Bytes cat(std::initializer_list<Bytes> pieces) {
  Bytes out;
  for (const Bytes &piece : pieces) {
    out.insert(out.end(), piece.begin(), piece.end());
  }
  return out;
}

Bytes sc() {
  return {0, 0, 0, 1};
}

// Most significant byte first whatever the host's byte order: 258 gives 00 00 01 02.
Bytes be32(uint32_t value) {
  return {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
          static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
}

// The type is a plain int so that a test can loop over the numbers.
FramePtr make_frame(int type, const std::vector<Bytes> &chunks, uint32_t header_size) {
  FramePtr frame(ryx_sim_frame_new(static_cast<RyxFrameType>(type)));
  for (const Bytes &chunk : chunks) {
    ryx_sim_frame_add_chunk(frame.get(), chunk.data(), chunk.size());
  }
  ryx_sim_frame_set_header_size(frame.get(), header_size);
  return frame;
}

size_t MemorySource::blocks_in_use() const {
  if (gemla_ == nullptr) {
    return 0;
  }
  GemlaStats stats;
  gemla_sim_get_stats(gemla_, &stats);
  return stats.blocks_in_use;
}

// For av_malloc the 0 means not counted, not that nothing was allocated.
uint64_t MemorySource::allocations() const {
  if (gemla_ == nullptr) {
    return 0;
  }
  GemlaStats stats;
  gemla_sim_get_stats(gemla_, &stats);
  return stats.allocations;
}

std::string source_name(bool pooled) {
  return pooled ? "gemla" : "av_malloc";
}

}  // namespace ryx_test
