// framerate.h: the service's frame rate as the fraction that caps and settings carry.
#ifndef RYX_READER_UTIL_RYX2AV_FRAMERATE_H
#define RYX_READER_UTIL_RYX2AV_FRAMERATE_H

#include <glib.h>

G_BEGIN_DECLS

// The fraction nearest to rate by a continued-fraction expansion of at most 32 terms,
// stopping once it is within 1/4294967295 of the rate: 30/1 for 30.0, 2997/100 for
// 29.97, 30000/1001 for 30000/1001.0. Rates of zero or less give 0/1; not-a-number and
// +infinity give 0/0; rates of 2^32 or more give the numerator 4294967295.
void framerate_to_fraction(gdouble rate, guint32 *numerator, guint32 *denominator);

G_END_DECLS

#endif  // RYX_READER_UTIL_RYX2AV_FRAMERATE_H
