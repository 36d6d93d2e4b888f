// heap_count.cpp: counts heap calls per thread and the main context's wakeup signals.
//
// The executable defines the C library's allocation entry points and write(), exported
// with -rdynamic, so every shared library (FFmpeg, GLib, the plug-in, the stand-ins)
// binds to these. Each one bumps a counter of the calling thread and hands over to
// glibc's own implementation (__libc_malloc and friends, __write), so the allocator that
// runs is the one a plain process gets. The counter is static TLS of the executable:
// reading or bumping it never allocates.
#include <errno.h>
#include <stddef.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

#include "bench.h"

extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *block, size_t size);
void *__libc_memalign(size_t alignment, size_t size);
void __libc_free(void *block);
ssize_t __write(int fd, const void *data, size_t size);
}

namespace {

__thread uint64_t thread_heap_calls = 0;
std::atomic<int> wakeup_fd{-1};
std::atomic<uint64_t> wakeups{0};

bool valid_alignment(size_t alignment) {
  return alignment != 0 && (alignment & (alignment - 1)) == 0 && alignment % sizeof(void *) == 0;
}

}  // namespace

extern "C" {

void *malloc(size_t size) {
  thread_heap_calls++;
  return __libc_malloc(size);
}

void *calloc(size_t count, size_t size) {
  thread_heap_calls++;
  return __libc_calloc(count, size);
}

void *realloc(void *block, size_t size) {
  thread_heap_calls++;
  return __libc_realloc(block, size);
}

void free(void *block) {
  __libc_free(block);
}

void *memalign(size_t alignment, size_t size) {
  thread_heap_calls++;
  return __libc_memalign(alignment, size);
}

void *aligned_alloc(size_t alignment, size_t size) {
  thread_heap_calls++;
  return __libc_memalign(alignment, size);
}

void *valloc(size_t size) {
  thread_heap_calls++;
  return __libc_memalign(static_cast<size_t>(sysconf(_SC_PAGESIZE)), size);
}

int posix_memalign(void **block, size_t alignment, size_t size) {
  if (!valid_alignment(alignment)) {
    return EINVAL;
  }
  thread_heap_calls++;
  void *p = __libc_memalign(alignment, size);
  if (p == nullptr) {
    return ENOMEM;
  }
  *block = p;
  return 0;
}

ssize_t write(int fd, const void *data, size_t size) {
  if (fd >= 0 && fd == wakeup_fd.load(std::memory_order_relaxed)) {
    wakeups.fetch_add(1, std::memory_order_relaxed);
  }
  return __write(fd, data, size);
}

}  // extern "C"

namespace bench {

uint64_t heap_calls() {
  return thread_heap_calls;
}

void watch_wakeup_fd(int fd) {
  wakeup_fd.store(fd);
}

uint64_t wakeup_writes() {
  return wakeups.load();
}

}  // namespace bench
