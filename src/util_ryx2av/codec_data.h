// codec_data.h: internals of the codec configuration records, for the tests.
#ifndef RYX_READER_UTIL_RYX2AV_CODEC_DATA_H
#define RYX_READER_UTIL_RYX2AV_CODEC_DATA_H

#include <glib.h>

// Parameter sets of one kind collected from a header; the tables hold one entry more than
// they ever fill, so at most MAX_PARAMETER_SETS - 1 units of a kind reach a record.
#define MAX_PARAMETER_SETS 8

G_BEGIN_DECLS

// Drops the 03 of every 00 00 03 in place, in one forward pass; returns the new length,
// 0 for a length of 0 or less.
int remove_emulation_prevention(guint8 *buffer, int length);

G_END_DECLS

#endif  // RYX_READER_UTIL_RYX2AV_CODEC_DATA_H
