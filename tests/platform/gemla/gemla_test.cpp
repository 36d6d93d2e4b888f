// The gemla stand-in: what the frame assembly and the plug-in rely on (blocks of the size
// asked for, reuse, safe release from any thread, a handle that outlives gemla_free while
// blocks are out) and the controls that tests use.
#include <gemla-sim.h>
#include <gemla.h>
#include <gtest/gtest.h>
extern "C" {
#include <libavutil/buffer.h>
}

#include <cstring>
#include <thread>
#include <vector>

namespace {

// Checks a pooling allocator through its public calls and its simulation controls. The tests
// allocate blocks, give them back through gemla_free_av and compare the counters that stats_of
// reads as a snapshot. They cover size classes, reuse, limits, forced failures and a handle that
// stays alive while buffers are out, then load one pool from many threads. The live-allocator
// count and the create-failure switch take no handle and so are shared between tests, which is why
// counts are compared with a starting value and the switch is put back.
GemlaStats stats_of(Gemla *gemla) {
  GemlaStats stats;
  gemla_sim_get_stats(gemla, &stats);
  return stats;
}

TEST(GemlaClasses, HoldTheRequestWithAtMostAQuarterMore) {
  size_t previous = 0;
  // The sizes must stay in ascending order, because each class is also compared with the one
  // before it.
  for (size_t size :
       {size_t{0}, size_t{1}, size_t{256}, size_t{257}, size_t{320}, size_t{321}, size_t{4095},
        size_t{4096}, size_t{4097}, size_t{1} << 20, (size_t{1} << 20) + 1, size_t{3} << 22}) {
    size_t klass = gemla_sim_class_size(size);
    EXPECT_GE(klass, size) << size;
    EXPECT_GE(klass, previous) << size;
    // Small requests are exempt: a request of 1 byte already gets the 256-byte class.
    if (size > 256) {
      // For 257 the bound is 257 + 64 = 321, so the 320-byte class just fits.
      EXPECT_LE(klass, size + size / 4) << size;
    }
    EXPECT_EQ(klass, gemla_sim_class_size(klass)) << "a class size is its own class";
    previous = klass;
  }
  EXPECT_EQ(256u, gemla_sim_class_size(1));
  EXPECT_EQ(320u, gemla_sim_class_size(257));
  // 5 << 18 is 1310720, a quarter above 1 << 20: one byte too many moves the request up a whole
  // step.
  EXPECT_EQ(5u << 18, gemla_sim_class_size((size_t{1} << 20) + 1));
}

TEST(GemlaPool, ReusesGivenBackBlocksOfTheSameClass) {
  Gemla *gemla = gemla_create();
  ASSERT_NE(nullptr, gemla);
  auto *first = static_cast<uint8_t *>(gemla_alloc(gemla, 100000));
  ASSERT_NE(nullptr, first);
  memset(first, 1, 100000);
  gemla_free_av(gemla, first);
  GemlaStats stats = stats_of(gemla);
  EXPECT_EQ(1u, stats.cached_blocks);
  EXPECT_EQ(gemla_sim_class_size(100000), stats.cached_bytes);

  // Another size of the same class gets the same block back; another class does not.
  size_t same_class = gemla_sim_class_size(100000) - 10;
  void *second = gemla_alloc(gemla, same_class);
  EXPECT_EQ(first, second);
  void *other = gemla_alloc(gemla, 1000);
  EXPECT_NE(first, other);
  stats = stats_of(gemla);
  // A reused block counts as an allocation too: first, second and other make three.
  EXPECT_EQ(3u, stats.allocations);
  EXPECT_EQ(1u, stats.reuses);
  EXPECT_EQ(0u, stats.cached_blocks);
  EXPECT_EQ(2u, stats.blocks_in_use);
  // Bytes in use add up the sizes asked for, whereas cached_bytes above counts whole class sizes.
  EXPECT_EQ(same_class + 1000, stats.bytes_in_use);
  EXPECT_EQ(2u, stats.peak_blocks_in_use);
  // The class holds at least 100000 bytes, so this sum is at least 100990 and exceeds the 100000
  // that first had in use alone.
  EXPECT_EQ(same_class + 1000, stats.peak_bytes_in_use);
  gemla_free_av(gemla, static_cast<uint8_t *>(second));
  gemla_free_av(gemla, static_cast<uint8_t *>(other));
  stats = stats_of(gemla);
  EXPECT_EQ(0u, stats.blocks_in_use);
  EXPECT_EQ(0u, stats.bytes_in_use);
  EXPECT_EQ(2u, stats.peak_blocks_in_use);
  gemla_free(gemla);
}

TEST(GemlaPool, BlocksAreAlignedLikeAvMalloc) {
  Gemla *gemla = gemla_create();
  for (size_t size : {1, 300, 70000}) {
    void *block = gemla_alloc(gemla, size);
    EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(block) % 64) << size;
    gemla_free_av(gemla, static_cast<uint8_t *>(block));
  }
  gemla_free(gemla);
}

TEST(GemlaControls, CapacityLimitsBytesInUse) {
  Gemla *gemla = gemla_create();
  gemla_sim_set_capacity(gemla, 1000);
  void *a = gemla_alloc(gemla, 600);
  ASSERT_NE(nullptr, a);
  // 600 + 401 is one byte over the limit. The 400 below lands exactly on 1000 and must succeed, so
  // the limit is inclusive.
  EXPECT_EQ(nullptr, gemla_alloc(gemla, 401));
  void *b = gemla_alloc(gemla, 400);
  EXPECT_NE(nullptr, b);
  EXPECT_EQ(nullptr, gemla_alloc(gemla, 1));
  // Added to the 1000 bytes in use, SIZE_MAX would wrap round to 999 and seem to fit.
  EXPECT_EQ(nullptr, gemla_alloc(gemla, SIZE_MAX)) << "no overflow in the limit check";
  GemlaStats stats = stats_of(gemla);
  EXPECT_EQ(3u, stats.failures);
  EXPECT_EQ(2u, stats.allocations);
  gemla_free_av(gemla, static_cast<uint8_t *>(a));
  // With a returned only 400 bytes are in use, so 500 more makes 900.
  void *c = gemla_alloc(gemla, 500);
  EXPECT_NE(nullptr, c);
  gemla_sim_set_capacity(gemla, 0);
  void *d = gemla_alloc(gemla, 1 << 20);
  EXPECT_NE(nullptr, d) << "0 lifts the limit";
  for (void *block : {b, c, d}) {
    gemla_free_av(gemla, static_cast<uint8_t *>(block));
  }
  gemla_free(gemla);
}

TEST(GemlaControls, CreateCanBeMadeToFail) {
  size_t live = gemla_sim_live_allocators();
  gemla_sim_set_create_fails(1);
  EXPECT_EQ(nullptr, gemla_create());
  // The switch applies to the whole process; left on, it would make gemla_create fail in later
  // tests.
  gemla_sim_set_create_fails(0);
  Gemla *gemla = gemla_create();
  EXPECT_NE(nullptr, gemla);
  EXPECT_EQ(live + 1, gemla_sim_live_allocators());
  gemla_free(gemla);
  gemla_free(nullptr);
  EXPECT_EQ(live, gemla_sim_live_allocators());
  EXPECT_EQ(nullptr, gemla_alloc(nullptr, 10));
}

// The plug-in releases its handle while the framework still holds packets, and the
// framework may release those on any thread.
TEST(GemlaLifetime, HandleLivesUntilTheLastBufferIsReleasedOnAnotherThread) {
  size_t live = gemla_sim_live_allocators();
  Gemla *gemla = gemla_create();
  std::vector<AVBufferRef *> buffers;
  for (int i = 0; i < 4; i++) {
    auto *block = static_cast<uint8_t *>(gemla_alloc(gemla, 5000));
    ASSERT_NE(nullptr, block);
    // The allocator travels as the buffer's opaque pointer, so the last unref calls gemla_free_av
    // with the right handle and block.
    AVBufferRef *buffer = av_buffer_create(block, 5000, gemla_free_av, gemla, 0);
    ASSERT_NE(nullptr, buffer);
    buffers.push_back(buffer);
  }
  // A cached block must not keep the allocator alive; only the four buffers still out may do that.
  gemla_free_av(gemla, static_cast<uint8_t *>(gemla_alloc(gemla, 5000)));  // one cached
  gemla_free(gemla);
  EXPECT_EQ(live + 1, gemla_sim_live_allocators());

  std::thread releaser([&] {
    for (size_t i = 0; i < buffers.size(); i++) {
      memset(buffers[i]->data, 7, 5000);  // still usable until released
      av_buffer_unref(&buffers[i]);
      // The count stays at live + 1 for the first three releases and falls to live with the
      // fourth.
      EXPECT_EQ(i + 1 < buffers.size() ? live + 1 : live, gemla_sim_live_allocators());
    }
  });
  releaser.join();
  EXPECT_EQ(live, gemla_sim_live_allocators());
}

TEST(GemlaLifetime, ConcurrentAllocAndReleaseKeepTheCountersExact) {
  Gemla *gemla = gemla_create();
  constexpr int kThreads = 8;
  constexpr int kRounds = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([gemla, t] {
      std::vector<uint8_t *> held;
      for (int i = 0; i < kRounds; i++) {
        // Sizes run from 1000 to 200999 and differ by round and thread, so the threads mix many
        // classes.
        size_t size = 1000 + static_cast<size_t>((i * 7919 + t * 104729) % 200000);
        auto *block = static_cast<uint8_t *>(gemla_alloc(gemla, size));
        ASSERT_NE(nullptr, block);
        // The thread's number marks its block. If another thread got the same block while it was
        // held, its mark would show up in the check below.
        block[0] = static_cast<uint8_t>(t);
        block[size - 1] = static_cast<uint8_t>(t);
        held.push_back(block);
        // At most four blocks are held at once, which gives the peak limit of 8 * 4 = 32 checked
        // at the end.
        if (held.size() > 3) {
          ASSERT_EQ(t, held.front()[0]) << "a block was handed out twice";
          gemla_free_av(gemla, held.front());
          held.erase(held.begin());
        }
      }
      for (uint8_t *block : held) {
        gemla_free_av(gemla, block);
      }
    });
  }
  for (auto &thread : threads) {
    thread.join();
  }
  GemlaStats stats = stats_of(gemla);
  EXPECT_EQ(0u, stats.blocks_in_use);
  EXPECT_EQ(0u, stats.bytes_in_use);
  // 8 threads of 2000 rounds make exactly 16000; a lost counter update would show here.
  EXPECT_EQ(uint64_t{kThreads} * kRounds, stats.allocations);
  EXPECT_GT(stats.reuses, 0u);
  EXPECT_LE(stats.peak_blocks_in_use, size_t{kThreads} * 4);
  gemla_free(gemla);
}

using GemlaDeathTest = ::testing::Test;

TEST_F(GemlaDeathTest, BlockGivenBackToAnotherAllocatorStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Gemla *a = gemla_create();
  Gemla *b = gemla_create();
  void *block = gemla_alloc(a, 100);
  // The wrong release happens in a child process, so in this one the block still belongs to a and
  // must be given back there.
  EXPECT_DEATH(gemla_free_av(b, static_cast<uint8_t *>(block)), "another allocator");
  gemla_free_av(a, static_cast<uint8_t *>(block));
  gemla_free(a);
  gemla_free(b);
}

#if defined(__SANITIZE_ADDRESS__)
TEST_F(GemlaDeathTest, WritesPastTheRequestAreReportedUnderAsan) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Gemla *gemla = gemla_create();
  auto *block = static_cast<uint8_t *>(gemla_alloc(gemla, 1000));
  // The byte just past the request may still lie inside the larger class block, so ASan sees the
  // write only if the pool poisons the unused tail.
  EXPECT_DEATH(block[1000] = 1, "use-after-poison");
  gemla_free_av(gemla, block);
  // The pool still owns the cached block here, so gemla_free has to come after this check.
  EXPECT_DEATH(block[0] = 1, "use-after-poison") << "a cached block is poisoned";
  gemla_free(gemla);
}
#endif

}  // namespace
