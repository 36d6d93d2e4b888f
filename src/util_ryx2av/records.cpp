// records.cpp: what the H.264 and H.265 records share: the size limit of their units, the
// unescaped copy of the first parameter set, the units written behind their lengths and
// read back for a comparison.
#include "util_ryx2av/records.h"

#include <cstring>

#include "util_ryx2av/codec_data.h"
#include "util_ryx2av/error.h"

namespace ryx_reader::records {
namespace {

// Parameter sets larger than this cannot be described by the 16-bit size fields of either
// record.
constexpr gsize kMaxParameterSetSize = G_MAXUINT16;

}  // namespace

// Compares the codec field of both rows, so a codec gets its row only if it is listed in this
// loop.
const NalRecord *nal_record_of(AVCodecID codec) {
  for (const NalRecord *record : {&kAvcRecord, &kHevcRecord}) {
    if (record->codec == codec) {
      return record;
    }
  }
  return nullptr;
}

bool check_sets(const ParameterSets &sets, std::initializer_list<Kind> needed, GError **error) {
  struct Missing {
    int code;
    const char *message;
  };
  // Indexed by Kind, so the rows have to stay in that enum's order or a missing set is reported
  // under another's code.
  static constexpr Missing kMissing[kNumKinds] = {
      {UTIL_RYX2AV_ERROR_MISSING_VPS, "missing VPS"},
      {UTIL_RYX2AV_ERROR_MISSING_SPS, "missing SPS"},
      {UTIL_RYX2AV_ERROR_MISSING_PPS, "missing PPS"},
  };
  for (Kind kind : needed) {
    if (sets.tables[kind].count == 0) {
      g_set_error_literal(error, UTIL_RYX2AV_ERROR, kMissing[kind].code, kMissing[kind].message);
      return false;
    }
  }
  // Covers every table, including kinds not in `needed`. A unit of 65535 bytes passes; one of
  // 65536 would have its length cut to 0 by the cast in write_units.
  for (const ParameterSetTable &table : sets.tables) {
    for (gint8 i = 0; i < table.count; i++) {
      if (table.entries[i].size > kMaxParameterSetSize) {
        g_set_error(error, UTIL_RYX2AV_ERROR, UTIL_RYX2AV_ERROR_FAILED,
                    "parameter set of %" G_GSIZE_FORMAT
                    " bytes is larger than a codec data record can hold (65535 bytes)",
                    table.entries[i].size);
        return false;
      }
    }
  }
  return true;
}

// After take() record_ is null and g_free ignores it, so only the copy is released here; on an
// early error return in build both blocks are.
RecordParts::~RecordParts() {
  g_free(copy_);
  g_free(record_);
}

// Meant for one call per object: a second would overwrite both pointers without freeing the
// blocks.
bool RecordParts::allocate(gsize length, const ParameterSet &first, GError **error) {
  record_ = static_cast<guint8 *>(g_try_malloc0(length));
  if (record_ == nullptr) {
    g_set_error(error, UTIL_RYX2AV_ERROR, UTIL_RYX2AV_ERROR_FAILED,
                "failed allocating codec data buffer (%d bytes)", static_cast<int>(length));
    return false;
  }
  // check_sizes keeps the unit within an int.
  copy_ = static_cast<guint8 *>(g_memdup2(first.start, first.size));
  // Unescaping works in place and returns the new length, so copy_length_ can be smaller than
  // first.size; build checks it before reading the profile bytes.
  copy_length_ = remove_emulation_prevention(copy_, static_cast<int>(first.size));
  return true;
}

// Takes size + 2 bytes per unit, which build counts into the record's length.
void write_units(ByteWriter &out, const ParameterSetTable &table) {
  for (gint8 i = 0; i < table.count; i++) {
    out.be16(static_cast<guint16>(table.entries[i].size));     // nalUnitLength
    out.bytes(table.entries[i].start, table.entries[i].size);  // nalUnit
  }
}

bool RecordReader::skip(gsize n) {
  // pos_ never passes the end, so the subtraction cannot wrap, whereas pos_ + n could for a huge
  // n.
  if (n > record_.size() - pos_) {
    return false;
  }
  pos_ += n;
  return true;
}

bool RecordReader::u8(guint8 *value) {
  if (pos_ >= record_.size()) {
    return false;
  }
  *value = record_[pos_++];
  return true;
}

// Big-endian: bytes 0x01 0x02 give 258. On failure neither *value nor the position changes.
bool RecordReader::be16(guint16 *value) {
  if (record_.size() - pos_ < 2) {
    return false;
  }
  *value = static_cast<guint16>(record_[pos_] << 8 | record_[pos_ + 1]);
  pos_ += 2;
  return true;
}

bool RecordReader::units_equal(const ParameterSetTable &table, gsize count) {
  if (count != gsize(table.count)) {
    return false;
  }
  for (gint8 i = 0; i < table.count; i++) {
    guint16 length = 0;
    const ParameterSet &entry = table.entries[i];
    // The bounds test has to precede memcmp: with 4 bytes left and a 5-byte entry it stops before
    // reading past the record.
    if (!be16(&length) || length != entry.size || entry.size > record_.size() - pos_ ||
        memcmp(record_.data() + pos_, entry.start, entry.size) != 0) {
      return false;
    }
    pos_ += entry.size;
  }
  // Bytes may still follow the last unit; holds reads the next array from here and finally asks
  // at_end().
  return true;
}

}  // namespace ryx_reader::records
