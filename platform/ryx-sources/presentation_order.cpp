// presentation_order.cpp: display indices of access units from their picture order counts.
#include "presentation_order.h"

extern "C" {
#include <libavcodec/defs.h>
}

#include <algorithm>
#include <cstring>
#include <vector>

#include "bitstream/annexb.h"
#include "bitstream/nal.h"

namespace ryx_sim {

namespace {

// A decoded picture buffer holds at most 16 pictures (H.264 A.3.1, H.265 A.4.2).
constexpr size_t kMaxReorder = 16;
// Counts of a sequence kept to place the units to come. Past this many, the smallest go:
// a unit shown before a picture taken this long ago would break the buffer's limit.
constexpr size_t kShownKept = 4 * kMaxReorder;

namespace h264 = bitstream::h264;
namespace h265 = bitstream::h265;

}  // namespace

PresentationOrder::PresentationOrder(AVCodecID codec)
    : reorders_(codec == AV_CODEC_ID_H264 || codec == AV_CODEC_ID_HEVC),
      h264_(codec == AV_CODEC_ID_H264),
      lookahead_(reorders_ ? kMaxReorder : 0) {
  if (reorders_) {
    parser_.reset(av_parser_init(codec));
    parser_context_.reset(avcodec_alloc_context3(nullptr));
    if (parser_ != nullptr) {
      // Each unit handed over is one whole access unit.
      parser_->flags |= PARSER_FLAG_COMPLETE_FRAMES;
    }
  }
}

void PresentationOrder::read_nal_types(std::span<const guint8> access_unit, bool *begins,
                                       bool *ends, bool *irap) const {
  bitstream::AnnexbUnits units(access_unit);
  std::span<const guint8> unit;
  bool first_vcl = true;
  while (units.next(&unit)) {
    if (h264_) {
      const guint8 type = h264::nal_type(unit[0]);
      *begins = *begins || type == h264::kIdrSlice;
      *ends = *ends || type == h264::kEndOfSequence || type == h264::kEndOfStream;
      continue;
    }
    if (unit.size() < 2) {
      continue;
    }
    const guint8 type = h265::nal_type(unit[0]);
    if (h265::is_vcl(type) && first_vcl && h265::layer_id(unit[0], unit[1]) == 0) {
      first_vcl = false;
      *irap = h265::is_irap(type);
      // An IDR or BLA picture sets its count afresh; a CRA picture does only after an end
      // of sequence, which the flag below carries over.
      *begins = *begins || h265::is_idr(type) || (type >= h265::kBlaWLp && type < h265::kIdrWRadl);
    }
    *ends = *ends || type == h265::kEos || type == h265::kEob;
  }
}

void PresentationOrder::add(std::span<const guint8> access_unit, bool new_sequence) {
  if (!reorders_) {
    pending_.push_back(Unit{0, sequences_});
    return;
  }
  bool begins = new_sequence || sequence_ended_ || sequences_ == 0;
  bool ends = false;
  bool irap = false;
  read_nal_types(access_unit, &begins, &ends, &irap);
  sequence_ended_ = ends;
  gint64 count = 0;
  if (parser_ != nullptr && parser_context_ != nullptr && !access_unit.empty() &&
      access_unit.size() <= size_t(G_MAXINT)) {
    // Parsers read up to the padding past the end, which the unit's own buffer may lack.
    std::vector<guint8> padded(access_unit.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    memcpy(padded.data(), access_unit.data(), access_unit.size());
    guint8 *out = nullptr;
    int out_size = 0;
    av_parser_parse2(parser_.get(), parser_context_.get(), &out, &out_size, padded.data(),
                     int(access_unit.size()), AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
    count = parser_->output_picture_number;
  }
  // Every picture before an IRAP picture in decode order is shown before it (H.265
  // 8.1.3): one whose count is no larger than those can only begin a sequence of its own,
  // as where two streams were joined at a CRA picture, its count set afresh.
  begins = begins || (irap && count <= sequence_max_);
  sequences_ += begins;
  sequence_max_ = begins ? count : MAX(sequence_max_, count);
  pending_.push_back(Unit{count, sequences_});
}

guint64 PresentationOrder::take() {
  if (pending_.empty()) {
    return taken_;
  }
  const Unit unit = pending_.front();
  pending_.pop_front();
  if (!reorders_) {
    return taken_++;
  }
  if (unit.sequence != taken_sequence_) {
    // Every unit of the sequences before came earlier in decode order, and has been taken.
    taken_sequence_ = unit.sequence;
    sequence_base_ = taken_;
    shown_.clear();
    forgotten_ = 0;
  }
  // Shown before it: the units of its sequence with a smaller count, taken or still ahead.
  guint64 before = forgotten_ + std::distance(shown_.begin(), shown_.lower_bound(unit.count));
  for (const Unit &later : pending_) {
    before += later.sequence == unit.sequence && later.count < unit.count;
  }
  shown_.insert(unit.count);
  if (shown_.size() > kShownKept) {
    shown_.erase(shown_.begin());
    forgotten_++;
  }
  taken_++;
  return sequence_base_ + before;
}

}  // namespace ryx_sim
