// header_walk.h: the walk over a frame header's start codes, collecting parameter sets
// and retained SEI units together. A template over the codec's rules (a class with
// `static Unit classify(guint8 header)`, which tells parameter sets and the first coded
// unit by a unit's first header byte, and `static bool retained_sei(const guint8 *unit)`,
// which tells an SEI unit of at least 3 bytes that goes in front of the payload), made a
// function of its row by each codec's record file.
#ifndef RYX_READER_UTIL_RYX2AV_HEADER_WALK_H
#define RYX_READER_UTIL_RYX2AV_HEADER_WALK_H

#include "bitstream/annexb.h"
#include "util_ryx2av/header_scan.h"

namespace ryx_reader::records {
namespace walk {

template <typename Rules>
class Walk {
 public:
  Walk(std::span<const guint8> data, gsize sei_region, HeaderScan *scan)
      : data_(data),
        // A region of 6 bytes or less cannot hold a start code and a 3-byte SEI unit.
        sei_region_(sei_region > 6 ? sei_region : 0),
        scan_(scan) {}

  // The unit whose 00 00 01 begins at `code`, and whose header byte lies in the data. false
  // when it is a first coded unit, which ends the walk.
  bool unit_at(gsize code) {
    sei_boundary(code);
    if (sets_done_) {
      return false;
    }
    close(code);
    const gsize header = code + 3;
    switch (Rules::classify(data_[header])) {
      case Unit::kFirstCoded:
        scan_->first_coded = code;
        sets_done_ = true;
        return false;
      case Unit::kVps:
        open_entry(kVps, header);
        break;
      case Unit::kSps:
        open_entry(kSps, header);
        break;
      case Unit::kPps:
        open_entry(kPps, header);
        break;
      case Unit::kOther:
        break;
    }
    return true;
  }

  // A start code that ends the data of the walk: it closes what is open, and opens nothing.
  void last_code(gsize code) {
    sei_boundary(code);
    if (!sets_done_) {
      close(code);
    }
  }

  // The end of a header region, where the next 4-byte start code begins: what is open runs
  // to it.
  void region_end(gsize end) {
    if (open_ >= 0 && !sets_done_) {
      ParameterSetTable &table = scan_->sets.tables[open_];
      ParameterSet &entry = table.entries[table.count];
      entry.size = end - static_cast<gsize>(entry.start - data_.data());
      table.count++;
      scan_->sets.total += entry.size;
      open_ = -1;
    }
    sei_end();
  }

  void sei_end() {
    if (sei_region_ > 0 && sei_start_ < sei_region_) {
      sei_unit(sei_start_, sei_region_);
      sei_start_ = sei_region_;
    }
  }

 private:
  // Closes the open entry at the 00 00 01 that begins at `code`.
  void close(gsize code) {
    if (open_ < 0) {
      return;
    }
    ParameterSetTable &table = scan_->sets.tables[open_];
    ParameterSet &entry = table.entries[table.count];
    entry.size = static_cast<gsize>(data_.data() + code - entry.start);
    if (data_[code - 1] == 0x00) {
      entry.size--;  // the leading zero of a 4-byte start code
    }
    // A unit opens only on a non-zero header byte, which it counts itself.
    g_assert(entry.size > 0);
    table.count++;
    scan_->sets.total += entry.size;
    open_ = -1;
  }

  void open_entry(Kind kind, gsize header) {
    ParameterSetTable &table = scan_->sets.tables[kind];
    // Keep the first MAX_PARAMETER_SETS - 1 units of a kind; further ones are ignored.
    if (table.count >= MAX_PARAMETER_SETS - 1) {
      return;
    }
    table.entries[table.count] = {data_.data() + header, 0};
    open_ = kind;
  }

  // SEI units are delimited by 4-byte start codes that lie wholly in the region, searched
  // for from each unit's first byte; the first unit begins behind the data's own start
  // code.
  void sei_boundary(gsize code) {
    if (sei_region_ == 0 || code == 0 || data_[code - 1] != 0) {
      return;
    }
    const gsize start_code = code - 1;
    if (start_code < sei_start_ || start_code + 4 > sei_region_) {
      return;
    }
    sei_unit(sei_start_, start_code);
    sei_start_ = start_code + 4;
  }

  void sei_unit(gsize from, gsize to) {
    const gsize n = to - from;
    if (n >= 3 && Rules::retained_sei(data_.data() + from)) {
      scan_->sei.add({data_.data() + from, static_cast<guint32>(n)});
    }
  }

  std::span<const guint8> data_;
  gsize sei_region_;
  HeaderScan *scan_;
  int open_ = -1;           // kind of the open entry, -1 for none
  bool sets_done_ = false;  // a first coded unit ended the parameter sets
  gsize sei_start_ = 4;     // where the current SEI unit begins
};

}  // namespace walk

// The record parse's walk: data from its first start code up to the first coded unit (or
// its end). Units are found at their 00 00 01, a 4-byte start code being that with a zero
// in front; bytes before the first start code are skipped. With sei_region above 6 the SEI
// units of the header region data[0, sei_region) are gathered on the way.

template <typename Rules>
void scan_to_first_coded(std::span<const guint8> data, gsize sei_region, HeaderScan *scan) {
  walk::Walk<Rules> walk(data, sei_region, scan);
  // Each byte after a start code is looked at as a byte-by-byte scan would: a start code
  // may begin at the header byte of the one before.
  for (gsize p = bitstream::find_start_code(data); p < data.size();
       p = bitstream::find_start_code(data, p + 3)) {
    if (p + 3 == data.size()) {
      scan->end = ScanEnd::kEndReached;
      return;
    }
    if (!walk.unit_at(p)) {
      walk.sei_end();
      scan->end = ScanEnd::kFirstCoded;
      return;
    }
  }
  scan->end = ScanEnd::kNoSeparator;
}

// The header region data[0, region) only: what the service says lies in front of the
// frame's first coded unit. Nothing after it is read. The parameter sets describe a record
// when the scan ends with kRegionEnd; a first coded unit inside the region (kFirstCoded)
// would leave some of them out.
template <typename Rules>
void scan_region(std::span<const guint8> data, gsize region, HeaderScan *scan) {
  const std::span<const guint8> header = data.first(region);
  walk::Walk<Rules> walk(header, region, scan);
  // The SEI units are wanted from all of the region, so the walk goes on past a first
  // coded unit in it, collecting nothing else.
  scan->end = ScanEnd::kRegionEnd;
  for (gsize p = bitstream::find_start_code(header); p < region;
       p = bitstream::find_start_code(header, p + 3)) {
    if (p + 3 == region) {
      walk.last_code(p);
      break;
    }
    if (!walk.unit_at(p) && scan->end == ScanEnd::kRegionEnd) {
      scan->end = ScanEnd::kFirstCoded;
    }
  }
  walk.region_end(region);
}

}  // namespace ryx_reader::records

#endif  // RYX_READER_UTIL_RYX2AV_HEADER_WALK_H
