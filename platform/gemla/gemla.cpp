// gemla.cpp: stand-in for the device's frame-memory allocator.
//
// Blocks come in size classes (four per doubling, from 256 bytes), and a block given back
// is kept for the next request of its class, so a stream of similar frames stops asking
// the heap after its first few frames. Each block carries a small header in front that
// names its owner and class, so a block given back to the wrong allocator, or twice, stops
// the process instead of corrupting a pool. Under AddressSanitizer the bytes of a cached
// block, and the bytes of a handed-out block past the size asked for, are poisoned, so
// reads and writes past a request or after a release are reported even though the memory
// stays in the pool.
#include "gemla.h"
#include "gemla-sim.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define GEMLA_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define GEMLA_ASAN 1
#endif
#endif

#ifdef GEMLA_ASAN
#include <sanitizer/asan_interface.h>
#define GEMLA_POISON(addr, size) ASAN_POISON_MEMORY_REGION(addr, size)
#define GEMLA_UNPOISON(addr, size) ASAN_UNPOISON_MEMORY_REGION(addr, size)
#else
#define GEMLA_POISON(addr, size) ((void)(addr), (void)(size))
#define GEMLA_UNPOISON(addr, size) ((void)(addr), (void)(size))
#endif

namespace {

// The header in front of each block; its size keeps the block 64-byte aligned, as
// av_malloc's blocks are, so decoders see the same alignment from either source.
constexpr size_t kHeaderSize = 64;
constexpr size_t kAlignment = 64;
constexpr size_t kSmallestClass = 256;
constexpr unsigned kSmallestClassLog2 = 8;
constexpr unsigned kStepsPerDoubling = 4;
// Larger requests cannot be real frames; refusing them keeps the class arithmetic far
// from overflow: the largest class stays at a quarter of the address space or below.
constexpr size_t kLargestRequest = size_t{1} << (sizeof(size_t) >= 8 ? 40 : 30);
// What one allocator keeps for reuse: enough for a few frames of every size in flight,
// without holding on to the memory of a burst for ever.
constexpr size_t kMaxCachedPerClass = 16;
constexpr size_t kMaxCachedBytes = size_t{256} << 20;

constexpr uint64_t kMagicInUse = 0x67656d6c61757365;   // "gemlause"
constexpr uint64_t kMagicCached = 0x67656d6c61636865;  // "gemlache"

std::atomic<int> create_fails{0};
std::atomic<size_t> live_allocators{0};

[[noreturn]] void die(const char *what, const void *block) {
  fprintf(stderr, "gemla: %s (block %p)\n", what, block);
  abort();
}

unsigned floor_log2(size_t value) {
  return static_cast<unsigned>(sizeof(unsigned long long) * 8 - 1 - __builtin_clzll(value));
}

// Index of the smallest class that holds size bytes; class 0 is kSmallestClass, then four
// evenly spaced classes up to each next power of two.
size_t class_index(size_t size) {
  if (size <= kSmallestClass) {
    return 0;
  }
  unsigned k = floor_log2(size - 1);  // 2^k < size <= 2^(k+1)
  // Steps of 2^(k-2); shifts, since a division here would cost more than the rest of an
  // allocation from the pool.
  size_t j = (size - (size_t{1} << k) + (size_t{1} << (k - 2)) - 1) >> (k - 2);  // 1 to 4
  return 1 + (k - kSmallestClassLog2) * kStepsPerDoubling + (j - 1);
}

size_t class_bytes(size_t index) {
  if (index == 0) {
    return kSmallestClass;
  }
  size_t k = kSmallestClassLog2 + (index - 1) / kStepsPerDoubling;
  size_t j = 1 + (index - 1) % kStepsPerDoubling;
  return (size_t{1} << k) + j * (size_t{1} << (k - 2));
}

struct BlockHeader {
  uint64_t magic;
  Gemla *owner;
  size_t requested;
  size_t klass;
};
static_assert(sizeof(BlockHeader) <= kHeaderSize);

// Guards one allocator's pool. A hold is a few loads and stores (the heap is called
// outside it, but for a size class's first cached block), so a thread that finds it
// taken spins briefly rather than sleeping; taking and giving it back costs one atomic
// exchange and one store, about half of what a mutex costs, on a path every frame takes
// twice.
class SpinLock {
 public:
  void lock() {
    for (int spins = 0; held_.exchange(true, std::memory_order_acquire); spins++) {
      while (held_.load(std::memory_order_relaxed)) {
        if (spins++ > 64) {
          std::this_thread::yield();
        }
      }
    }
  }
  void unlock() { held_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> held_{false};
};

BlockHeader *header_of(void *block) {
  return reinterpret_cast<BlockHeader *>(static_cast<uint8_t *>(block) - kHeaderSize);
}

void *block_of(BlockHeader *header) {
  return reinterpret_cast<uint8_t *>(header) + kHeaderSize;
}

void release_to_heap(BlockHeader *header) {
  GEMLA_UNPOISON(block_of(header), class_bytes(header->klass));
  free(header);
}

}  // namespace

struct _Gemla {
  SpinLock mutex;
  std::vector<std::vector<BlockHeader *>> cache;  // by class index
  size_t capacity = 0;
  bool released = false;  // the handle went back through gemla_free
  GemlaStats stats = {};

  void drop_cache() {
    for (auto &blocks : cache) {
      for (BlockHeader *header : blocks) {
        release_to_heap(header);
      }
      blocks.clear();
    }
    stats.cached_blocks = 0;
    stats.cached_bytes = 0;
  }
};

namespace {

void destroy(Gemla *gemla) {
  gemla->drop_cache();
  delete gemla;
  live_allocators.fetch_sub(1);
}

}  // namespace

extern "C" {

Gemla *gemla_create(void) {
  if (create_fails.load() != 0) {
    return nullptr;
  }
  auto *gemla = new Gemla();
  live_allocators.fetch_add(1);
  return gemla;
}

void gemla_free(Gemla *gemla) {
  if (gemla == nullptr) {
    return;
  }
  bool last;
  {
    std::lock_guard<SpinLock> lock(gemla->mutex);
    if (gemla->released) {
      die("allocator released twice", nullptr);
    }
    gemla->released = true;
    // Nothing can be allocated any more, so cached blocks are of no further use.
    gemla->drop_cache();
    last = gemla->stats.blocks_in_use == 0;
  }
  if (last) {
    destroy(gemla);
  }
}

void *gemla_alloc(Gemla *gemla, size_t size) {
  if (gemla == nullptr) {
    return nullptr;
  }
  size_t index = class_index(size > kLargestRequest ? 0 : size);
  size_t bytes = class_bytes(index);
  BlockHeader *header = nullptr;
  {
    std::lock_guard<SpinLock> lock(gemla->mutex);
    GemlaStats &stats = gemla->stats;
    if (gemla->released) {
      die("allocation from a released allocator", nullptr);
    }
    if (size > kLargestRequest ||
        (gemla->capacity != 0 &&
         (size > gemla->capacity || stats.bytes_in_use > gemla->capacity - size))) {
      stats.failures++;
      return nullptr;
    }
    if (index < gemla->cache.size() && !gemla->cache[index].empty()) {
      header = gemla->cache[index].back();
      gemla->cache[index].pop_back();
      stats.cached_blocks--;
      stats.cached_bytes -= bytes;
      stats.reuses++;
    }
    // Counted as in use from here, so that the capacity holds while a new block is had
    // from the heap without the lock.
    stats.allocations++;
    stats.blocks_in_use++;
    stats.bytes_in_use += size;
    if (stats.blocks_in_use > stats.peak_blocks_in_use) {
      stats.peak_blocks_in_use = stats.blocks_in_use;
    }
    if (stats.bytes_in_use > stats.peak_bytes_in_use) {
      stats.peak_bytes_in_use = stats.bytes_in_use;
    }
  }
  if (header == nullptr) {
    header = static_cast<BlockHeader *>(aligned_alloc(kAlignment, kHeaderSize + bytes));
    if (header == nullptr) {
      std::lock_guard<SpinLock> lock(gemla->mutex);
      GemlaStats &stats = gemla->stats;
      stats.allocations--;
      stats.blocks_in_use--;
      stats.bytes_in_use -= size;
      stats.failures++;
      return nullptr;
    }
  }
  header->magic = kMagicInUse;
  header->owner = gemla;
  header->requested = size;
  header->klass = index;
  void *block = block_of(header);
  GEMLA_UNPOISON(block, size);
  GEMLA_POISON(static_cast<uint8_t *>(block) + size, bytes - size);
#ifndef NDEBUG
  // The contents are undefined; make sure nobody mistakes them for zeros.
  memset(block, 0xA5, size);
#endif
  return block;
}

void gemla_free_av(void *opaque, uint8_t *block) {
  if (block == nullptr) {
    return;
  }
  BlockHeader *header = header_of(block);
  if (header->magic == kMagicCached) {
    die("block given back twice", block);
  }
  if (header->magic != kMagicInUse) {
    die("not a block of this allocator", block);
  }
  if (header->owner != opaque) {
    die("block given back to another allocator than its own", block);
  }
  auto *gemla = static_cast<Gemla *>(opaque);
  bool last = false;
  bool cached = false;
  {
    std::lock_guard<SpinLock> lock(gemla->mutex);
    GemlaStats &stats = gemla->stats;
    stats.blocks_in_use--;
    stats.bytes_in_use -= header->requested;
    size_t bytes = class_bytes(header->klass);
    if (gemla->released) {
      last = stats.blocks_in_use == 0;
    } else if ((header->klass >= gemla->cache.size() ||
                gemla->cache[header->klass].size() < kMaxCachedPerClass) &&
               stats.cached_bytes + bytes <= kMaxCachedBytes) {
      if (header->klass >= gemla->cache.size()) {
        gemla->cache.resize(header->klass + 1);
      }
      std::vector<BlockHeader *> &blocks = gemla->cache[header->klass];
      if (blocks.capacity() == 0) {
        blocks.reserve(kMaxCachedPerClass);
      }
      header->magic = kMagicCached;
      GEMLA_POISON(block, bytes);
      blocks.push_back(header);
      stats.cached_blocks++;
      stats.cached_bytes += bytes;
      cached = true;
    }
  }
  if (!cached) {
    release_to_heap(header);
  }
  if (last) {
    destroy(gemla);
  }
}

void gemla_sim_set_create_fails(int fail) {
  create_fails.store(fail);
}

void gemla_sim_set_capacity(Gemla *gemla, size_t bytes) {
  if (gemla == nullptr) {
    return;
  }
  std::lock_guard<SpinLock> lock(gemla->mutex);
  gemla->capacity = bytes;
}

void gemla_sim_get_stats(Gemla *gemla, GemlaStats *stats) {
  if (gemla == nullptr || stats == nullptr) {
    return;
  }
  std::lock_guard<SpinLock> lock(gemla->mutex);
  *stats = gemla->stats;
}

size_t gemla_sim_live_allocators(void) {
  return live_allocators.load();
}

size_t gemla_sim_class_size(size_t size) {
  if (size > kLargestRequest) {
    return 0;
  }
  return class_bytes(class_index(size));
}

}  // extern "C"
