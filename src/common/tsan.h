// tsan.h: GMutex and GObject references as ThreadSanitizer can see them.
//
// The system's GLib is not built with ThreadSanitizer. Its GMutex is a futex and atomics
// inside libglib, so TSan sees no order between two threads that take the same GMutex in
// turn, and reports races on what the mutex guards that cannot happen. The project takes
// its own GMutexes through these, which tell TSan of the lock and its order. Without
// ThreadSanitizer they are g_mutex_lock and g_mutex_unlock.
#ifndef RYX_READER_COMMON_TSAN_H
#define RYX_READER_COMMON_TSAN_H

#include <glib-object.h>

#if defined(__SANITIZE_THREAD__)
#define RYX_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define RYX_TSAN 1
#endif
#endif

#ifdef RYX_TSAN
#include <sanitizer/tsan_interface.h>
#endif

G_BEGIN_DECLS

static inline void ryx_mutex_lock(GMutex *mutex) {
#ifdef RYX_TSAN
  __tsan_mutex_pre_lock(mutex, 0);
  g_mutex_lock(mutex);
  __tsan_mutex_post_lock(mutex, 0, 0);
#else
  g_mutex_lock(mutex);
#endif
}

static inline void ryx_mutex_unlock(GMutex *mutex) {
#ifdef RYX_TSAN
  __tsan_mutex_pre_unlock(mutex, 0);
  g_mutex_unlock(mutex);
  __tsan_mutex_post_unlock(mutex, 0);
#else
  g_mutex_unlock(mutex);
#endif
}

// GObject references that several threads hold and drop. The reference count is atomics
// inside libgobject, unseen as well: the thread whose unref is the last finalizes the
// object after the other threads' use of it, and TSan knows no order between the two. An
// object passed to ryx_tsan_order_finalize orders its finalization after every
// ryx_object_unref of it, as the count's decrement and the last one's test do.
#ifdef RYX_TSAN
static inline void ryx_tsan_acquire_at_dispose(gpointer object, GObject *where_the_object_was) {
  (void)where_the_object_was;
  __tsan_acquire(object);
}
#endif

static inline void ryx_tsan_order_finalize(gpointer object) {
#ifdef RYX_TSAN
  g_object_weak_ref(G_OBJECT(object), ryx_tsan_acquire_at_dispose, object);
#else
  (void)object;
#endif
}

static inline void ryx_object_unref(gpointer object) {
#ifdef RYX_TSAN
  __tsan_release(object);
#endif
  g_object_unref(object);
}

G_END_DECLS

#endif  // RYX_READER_COMMON_TSAN_H
