/* gemla.h: the device's frame-memory allocator.
 *
 * Closed on the device; platform/gemla holds a stand-in. Frame blocks come from pools of
 * size classes so that large frames reuse memory instead of faulting in fresh pages. The
 * free function has the form of an AVBufferRef free callback, so a block can be wrapped
 * with av_buffer_create(block, size, gemla_free_av, handle, 0).
 */
#ifndef GEMLA_H
#define GEMLA_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct _Gemla Gemla;

/* A new allocator, or NULL when none can be had. */
Gemla *gemla_create(void);
/* Releases the caller's handle (NULL allowed). Blocks still out keep the allocator alive
 * until the last of them comes back through gemla_free_av. */
void gemla_free(Gemla *gemla);
/* A block of at least size bytes, or NULL. Its contents are undefined. */
void *gemla_alloc(Gemla *gemla, size_t size);
/* Gives a block from gemla_alloc back; opaque is the allocator handle. Safe on any
 * thread. */
void gemla_free_av(void *opaque, uint8_t *block);

#ifdef __cplusplus
}
#endif

#endif /* GEMLA_H */
