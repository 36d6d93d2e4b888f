/* gemla-sim.h: controls and counters of the gemla stand-in, for tests and tools.
 *
 * Not part of the device's allocator and never used by the plug-in: it lets a test make
 * gemla_create fail, give an allocator a capacity so that gemla_alloc fails, and read
 * back what the pool holds.
 */
#ifndef GEMLA_SIM_H
#define GEMLA_SIM_H

#include <stddef.h>
#include <stdint.h>

#include "gemla.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
  size_t blocks_in_use;      /* blocks handed out and not yet given back */
  size_t bytes_in_use;       /* bytes asked for by those blocks */
  size_t peak_blocks_in_use; /* highest blocks_in_use so far */
  size_t peak_bytes_in_use;  /* highest bytes_in_use so far */
  uint64_t allocations;      /* gemla_alloc calls that returned a block */
  uint64_t reuses;           /* of those, served with a block given back earlier */
  uint64_t failures;         /* gemla_alloc calls that returned NULL */
  size_t cached_blocks;      /* given-back blocks kept for reuse */
  size_t cached_bytes;       /* their size classes' bytes */
} GemlaStats;

/* While fail is non-zero, gemla_create returns NULL (process-wide; 0 to restore). */
void gemla_sim_set_create_fails(int fail);
/* Limits the bytes in use of one allocator: a gemla_alloc that would go past it returns
 * NULL. 0 means no limit, the default. */
void gemla_sim_set_capacity(Gemla *gemla, size_t bytes);
/* A snapshot of the counters; gemla must be a handle the caller still holds. */
void gemla_sim_get_stats(Gemla *gemla, GemlaStats *stats);
/* Allocators not yet destroyed: handles not released, and released ones whose blocks
 * are not all back. */
size_t gemla_sim_live_allocators(void);
/* The usable size of the size class that serves a request of size bytes. */
size_t gemla_sim_class_size(size_t size);

#ifdef __cplusplus
}
#endif

#endif /* GEMLA_SIM_H */
