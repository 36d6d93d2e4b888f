// codec_config.cpp: which record the framework has, and which packets bring it another.
#include "ryx-reader/codec_config.h"

#include <cstring>

#include "common/deleters.h"
#include "util_ryx2av/records.h"

namespace ryx_reader {
namespace {

bool same(std::span<const guint8> a, std::span<const guint8> b) {
  return a.size() == b.size() && memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

std::span<const guint8> CodecConfig::known() const {
  if (!held_.empty()) {
    return held_;
  }
  return !delivered_.empty() ? std::span<const guint8>(delivered_) : std::span<const guint8>(caps_);
}

CodecConfig::Record CodecConfig::record_for(const FrameHeader &header) {
  newest_.clear();
  const std::span<const guint8> known_record = known();
  if (header.caps_filled) {
    // The reader's first stream gives its record through the caps; a restarted stream's
    // caps are written again, but the framework has read them already.
    if (caps_.empty() && delivered_.empty()) {
      caps_.assign(header.caps_record.begin(), header.caps_record.end());
      return {};
    }
    if (header.caps_record.empty() || same(header.caps_record, known_record)) {
      return {};
    }
    return Record(header.caps_record.begin(), header.caps_record.end());
  }
  if (!header.av1_sequence_header.empty()) {
    const std::span<const guint8> sequence_header = header.av1_sequence_header;
    if (same(sequence_header, known_record)) {
      return {};
    }
    return Record(sequence_header.begin(), sequence_header.end());
  }
  // A first coded unit inside the header region would leave parameter sets out of it.
  if (header.nal == nullptr || !header.region_scanned ||
      header.scan.end != records::ScanEnd::kRegionEnd ||
      header.nal->holds(header.scan.sets, known_record)) {
    return {};
  }
  gsize size = 0;
  GMallocPtr<guint8> record(header.nal->build(header.scan.sets, &size, nullptr));
  if (record == nullptr) {
    return {};  // parameter sets of which no record can be made
  }
  return Record(record.get(), record.get() + size);
}

bool CodecConfig::attach(AVPacket *packet, Record record) {
  uint8_t *side = record.size() <= G_MAXINT
                      ? av_packet_new_side_data(packet, AV_PKT_DATA_NEW_EXTRADATA, record.size())
                      : nullptr;
  if (side == nullptr) {
    return false;
  }
  memcpy(side, record.data(), record.size());
  newest_ = std::move(record);
  return true;
}

void CodecConfig::held_replaced() {
  if (!held_.empty()) {
    delivered_.swap(held_);
  }
  held_.swap(newest_);
  newest_.clear();
}

void CodecConfig::held_dropped() {
  held_.clear();
  newest_.clear();
}

}  // namespace ryx_reader
