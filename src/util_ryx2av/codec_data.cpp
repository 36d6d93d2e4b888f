// codec_data.cpp: the exported record parsers: avcC and hvcC records from an Annex-B frame
// header, and the AV1 sequence header of a key frame (the "extradata" of a stream's caps).
//
// The header is scanned once for its start codes, without copying it (header_scan.cpp);
// the record is allocated once at its final length and the parameter sets go into it
// straight from the input (avc_record.cpp, hevc_record.cpp).
#include "util_ryx2av/codec_data.h"

#include <cstring>

#include "common/precondition.h"
#include "util_ryx2av/error.h"
#include "util_ryx2av/records.h"

using ryx_reader::records::HeaderScan;
using ryx_reader::records::NalRecord;
using ryx_reader::records::ScanEnd;

int remove_emulation_prevention(guint8 *buffer, int length) {
  int w = 0;
  int r = 0;
  while (r < length) {
    if (r + 2 < length && buffer[r] == 0 && buffer[r + 1] == 0 && buffer[r + 2] == 3) {
      buffer[w++] = 0;
      buffer[w++] = 0;
      r += 3;  // the 03 goes, whatever follows it, and no zeros are carried over
    } else {
      buffer[w++] = buffer[r++];
    }
  }
  return w;
}

guint8 *codec_data_of_scan(const NalRecord &format, const HeaderScan &scan,
                           gsize *codec_data_offset, gsize *codec_data_size, GError **error) {
  switch (scan.end) {
    case ScanEnd::kFirstCoded:
      break;
    case ScanEnd::kEndReached:
      g_set_error_literal(error, UTIL_RYX2AV_ERROR, UTIL_RYX2AV_ERROR_FAILED,
                          "reached end of the buffer");
      return nullptr;
    case ScanEnd::kRegionEnd:
    case ScanEnd::kNoSeparator:
      g_set_error_literal(error, UTIL_RYX2AV_ERROR, UTIL_RYX2AV_ERROR_MISSING_SEPARATOR_HEADER,
                          "missing separator sequence in header");
      return nullptr;
  }
  guint8 *record = format.build(scan.sets, codec_data_size, error);
  if (record != nullptr) {
    // With a 4-byte start code, where it begins: the size of the header region.
    *codec_data_offset = scan.first_coded - 1;
  }
  return record;
}

guint8 *util_ryx2av_codec_data_parse(const guint8 *data, gsize size, gboolean is_h264,
                                     gsize *codec_data_offset, gsize *codec_data_size,
                                     GError **error) {
  RYX_RETURN_VAL_IF_FAIL(data != NULL, nullptr);
  RYX_RETURN_VAL_IF_FAIL(size != 0, nullptr);
  RYX_RETURN_VAL_IF_FAIL(codec_data_offset != NULL, nullptr);

  *codec_data_offset = 0;
  if (size < 3) {
    g_set_error_literal(error, UTIL_RYX2AV_ERROR, UTIL_RYX2AV_ERROR_MISSING_SEPARATOR_HEADER,
                        "missing separator sequence in header");
    return nullptr;
  }
  const NalRecord &format =
      is_h264 ? ryx_reader::records::kAvcRecord : ryx_reader::records::kHevcRecord;
  HeaderScan scan;
  format.scan_to_first_coded(std::span(data, size), 0, &scan);
  return codec_data_of_scan(format, scan, codec_data_offset, codec_data_size, error);
}

guint8 *util_ryx2av_codec_data_parse_av1(const guint8 *data, gsize size, gsize *codec_data_offset,
                                         gsize *codec_data_size, GError **error) {
  const std::span<const guint8> header = ryx_reader::records::av1_sequence_header(
      data != nullptr ? std::span(data, size) : std::span<const guint8>());
  if (header.empty()) {
    g_set_error_literal(error, UTIL_RYX2AV_ERROR, UTIL_RYX2AV_ERROR_FAILED,
                        "Could not get codec data from AV1 frame");
    return nullptr;
  }
  *codec_data_offset = ryx_reader::records::kAv1SequenceHeaderOffset;
  *codec_data_size = header.size();
  auto *record = static_cast<guint8 *>(g_try_malloc0(header.size()));
  if (record == nullptr) {
    g_set_error(error, UTIL_RYX2AV_ERROR, UTIL_RYX2AV_ERROR_FAILED,
                "failed allocating AV1 data buffer (%lu bytes)",
                static_cast<unsigned long>(header.size()));
    return nullptr;
  }
  memcpy(record, header.data(), header.size());
  return record;
}
