// header_scan.h: what the one walk over the header of an H.264 or H.265 frame finds: the
// parameter sets that its codec configuration record is made of, and the SEI units that go
// in front of its packet's payload. The walk itself is header_walk.h, one per codec (its
// row in records.h).
#ifndef RYX_READER_UTIL_RYX2AV_HEADER_SCAN_H
#define RYX_READER_UTIL_RYX2AV_HEADER_SCAN_H

#include <glib.h>

#include <cstddef>
#include <span>
#include <vector>

// Parameter sets of one kind collected from a header; the tables hold one entry more than
// they ever fill, so at most MAX_PARAMETER_SETS - 1 units of a kind reach a record.
#define MAX_PARAMETER_SETS 8

namespace ryx_reader::records {

enum Kind { kVps = 0, kSps = 1, kPps = 2, kNumKinds = 3 };

// What a unit's header byte makes of it, by the codec's rule.
enum class Unit { kOther, kVps, kSps, kPps, kFirstCoded };

struct ParameterSet {
  const guint8 *start;  // the unit's first header byte
  gsize size;           // escaped size, without the leading zero of a following 4-byte code
};

// Only the counts start at zero: a frame without a header pays nothing for the entries.
struct ParameterSetTable {
  ParameterSet entries[MAX_PARAMETER_SETS];
  gint8 count = 0;
};

struct ParameterSets {
  ParameterSetTable tables[kNumKinds];
  gsize total = 0;  // sizes of all the units collected
};

// A retained SEI unit (user data unregistered, recovery point): from its NAL unit header
// on, without the start code.
struct SeiUnit {
  const guint8 *payload;
  guint32 size;
};

// The retained SEI units of a header, in order. A header rarely holds more than a few;
// past kInline they go to the heap.
class SeiUnits {
 public:
  static constexpr size_t kInline = 8;

  void add(SeiUnit unit) {
    if (count_ < kInline) {
      inline_[count_] = unit;
    } else {
      more_.push_back(unit);
    }
    count_++;
    bytes_ += 4 + unit.size;
  }
  size_t count() const { return count_; }
  const SeiUnit &operator[](size_t i) const {
    return i < kInline ? inline_[i] : more_[i - kInline];
  }
  // Their size in the payload: each behind a 4-byte length. Each takes at most the bytes
  // it had behind its start code, so the total stays within the header's size.
  guint32 bytes() const { return bytes_; }

 private:
  SeiUnit inline_[kInline];
  std::vector<SeiUnit> more_;
  size_t count_ = 0;
  guint32 bytes_ = 0;
};

enum class ScanEnd {
  kFirstCoded,   // the 00 00 01 of a first coded unit, at first_coded
  kRegionEnd,    // the end of the header region that was scanned
  kEndReached,   // a start code fills the last three bytes: no header byte follows
  kNoSeparator,  // the data ended before a first coded unit
};

struct HeaderScan {
  ParameterSets sets;
  SeiUnits sei;
  ScanEnd end = ScanEnd::kNoSeparator;
  gsize first_coded = 0;
};

}  // namespace ryx_reader::records

#endif  // RYX_READER_UTIL_RYX2AV_HEADER_SCAN_H
