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

// Whether the record that util_ryx2av_codec_data_parse (or _parse_av1) would make of data
// is `record`, without making it: the header is scanned as the parse scans it, and its
// parameter sets (sequence header) compared with the record's. TRUE as well when the data
// would make no record, so that only a configuration that can be described counts as
// changed.
gboolean codec_data_matches(const guint8 *data, gsize size, gboolean is_h264, const guint8 *record,
                            gsize record_size);
gboolean codec_data_matches_av1(const guint8 *data, gsize size, const guint8 *record,
                                gsize record_size);

G_END_DECLS

#endif  // RYX_READER_UTIL_RYX2AV_CODEC_DATA_H
