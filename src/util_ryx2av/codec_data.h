// codec_data.h: internals of the codec configuration records, for the caps, the codec
// rows of records.cpp and the tests.
#ifndef RYX_READER_UTIL_RYX2AV_CODEC_DATA_H
#define RYX_READER_UTIL_RYX2AV_CODEC_DATA_H

#include <glib.h>

#include "util_ryx2av/header_scan.h"

namespace ryx_reader::records {
struct NalRecord;
}

G_BEGIN_DECLS

// Drops the 03 of every 00 00 03 in place, in one forward pass; returns the new length,
// 0 for a length of 0 or less.
int remove_emulation_prevention(guint8 *buffer, int length);

G_END_DECLS

// What util_ryx2av_codec_data_parse makes of a header that scan_to_first_coded has
// walked already: the record and the offset of the first coded unit, or nullptr with the
// parse's error.
guint8 *codec_data_of_scan(const ryx_reader::records::NalRecord &format,
                           const ryx_reader::records::HeaderScan &scan, gsize *codec_data_offset,
                           gsize *codec_data_size, GError **error);

#endif  // RYX_READER_UTIL_RYX2AV_CODEC_DATA_H
