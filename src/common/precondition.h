// precondition.h: GLib-style precondition checks that name the bare function.
//
// In C++ GLib's G_STRFUNC is __PRETTY_FUNCTION__, so g_return_val_if_fail would report
// "guint8* f(const guint8*, gsize)". Callers and their log filters expect the C name and
// the expression as written in C ("data != NULL"), so write the expression with NULL.
#ifndef RYX_READER_COMMON_PRECONDITION_H
#define RYX_READER_COMMON_PRECONDITION_H

#include <glib.h>

#define RYX_RETURN_VAL_IF_FAIL(expr, val)                      \
  do {                                                         \
    if (G_LIKELY(expr)) {                                      \
    } else {                                                   \
      g_return_if_fail_warning(G_LOG_DOMAIN, __func__, #expr); \
      return (val);                                            \
    }                                                          \
  } while (0)

#define RYX_RETURN_IF_FAIL(expr)                               \
  do {                                                         \
    if (G_LIKELY(expr)) {                                      \
    } else {                                                   \
      g_return_if_fail_warning(G_LOG_DOMAIN, __func__, #expr); \
      return;                                                  \
    }                                                          \
  } while (0)

#endif  // RYX_READER_COMMON_PRECONDITION_H
