// libFuzzer harness: codec configuration records from arbitrary bytes. The bytes sit in a
// heap block of exactly their size, so a read past the frame header is an ASan report.
// Built once per codec (RYX_FUZZ_CODEC 0: H.264, 1: H.265, 2: AV1).
#include <glib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "ryx-reader.h"

#ifndef RYX_FUZZ_CODEC
#error "RYX_FUZZ_CODEC selects the parser"
#endif

namespace {

// n units behind 16-bit lengths from *at; false when they run past end.
bool units(const guint8 *record, gsize end, gsize *at, unsigned n) {
  for (unsigned i = 0; i < n; i++) {
    if (end - *at < 2) {
      return false;
    }
    gsize length = (gsize{record[*at]} << 8) | record[*at + 1];
    *at += 2;
    if (length == 0 || end - *at < length) {
      return false;
    }
    *at += length;
  }
  return true;
}

// The record's own counts and lengths describe exactly its bytes, as a demuxer reads them.
bool record_tiles(const guint8 *record, gsize size) {
  gsize at;
  if (RYX_FUZZ_CODEC == 0) {  // avcC
    if (size < 7 || record[0] != 1) {
      return false;
    }
    at = 6;
    if (!units(record, size, &at, record[5] & 0x1F) || at >= size) {
      return false;
    }
    unsigned pps = record[at++];
    return units(record, size, &at, pps) && at == size && (record[5] & 0x1F) > 0 && pps > 0;
  }
  if (size < 23 || record[0] != 1) {  // hvcC
    return false;
  }
  at = 23;
  for (unsigned array = 0; array < record[22]; array++) {
    if (size - at < 3) {
      return false;
    }
    unsigned count = (unsigned{record[at + 1]} << 8) | record[at + 2];
    at += 3;
    if (count == 0 || !units(record, size, &at, count)) {
      return false;
    }
  }
  return at == size;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) {
    return 0;  // the parsers' preconditions refuse it
  }
  auto *copy = static_cast<guint8 *>(malloc(size));
  memcpy(copy, data, size);
  gsize offset = G_MAXSIZE;
  gsize record_size = G_MAXSIZE;
  GError *error = nullptr;
  guint8 *record = RYX_FUZZ_CODEC == 2
                       ? util_ryx2av_codec_data_parse_av1(copy, size, &offset, &record_size, &error)
                       : util_ryx2av_codec_data_parse(copy, size, RYX_FUZZ_CODEC == 0, &offset,
                                                      &record_size, &error);
  // Exactly one of a record and an error; a record describes bytes inside the input.
  if ((record == nullptr) == (error == nullptr)) {
    abort();
  }
  if (record != nullptr) {
    if (record_size == 0 || offset >= size) {
      abort();
    }
    // Every byte of the record must have been written: MSan is not here, so read them all
    // and let ASan check the bounds.
    volatile guint8 sink = 0;
    for (gsize i = 0; i < record_size; i++) {
      sink = sink ^ record[i];
    }
  }
  if (record != nullptr && RYX_FUZZ_CODEC != 2 && !record_tiles(record, record_size)) {
    abort();
  }
  g_free(record);
  g_clear_error(&error);
  free(copy);
  return 0;
}
