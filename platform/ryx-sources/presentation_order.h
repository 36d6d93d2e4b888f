// presentation_order.h: where each access unit of a raw stream comes in display order.
//
// A raw H.264 or H.265 stream carries no timestamps, and its units come in decode order:
// a decoder shows the pictures of each coded video sequence (from an IDR or BLA picture,
// the picture after an end of sequence, or an H.265 CRA picture whose count is set afresh,
// as where two streams were joined, up to the next) by their picture order count,
// which FFmpeg's parser reads from each unit. A unit's place among the pictures of its
// sequence is known once every unit that a decoder could still show before it has been
// read; a decoded picture buffer holds at most 16 pictures, so 16 units read ahead are
// enough for every stream that keeps to its level. AV1 and JPEG show their frames in the
// order they come.
#ifndef RYX_SOURCES_PRESENTATION_ORDER_H
#define RYX_SOURCES_PRESENTATION_ORDER_H

#include <glib.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <cstdint>
#include <deque>
#include <set>
#include <span>

#include "common/av_codec_owners.h"
#include "common/deleters.h"

namespace ryx_sim {

class PresentationOrder {
 public:
  explicit PresentationOrder(AVCodecID codec);

  // Reads the next access unit in decode order (Annex B). new_sequence starts a coded
  // video sequence whatever the unit holds: the file begins again.
  void add(std::span<const guint8> access_unit, bool new_sequence);

  // Whether the oldest unit added can be placed: enough units were read after it, or the
  // stream has none left (at_end).
  bool ready(bool at_end) const {
    return pending_.size() > lookahead_ || (at_end && !pending_.empty());
  }
  bool empty() const { return pending_.empty(); }

  // The display index of the oldest unit added (0 for the stream's first picture, and
  // counting on over every sequence), which it then forgets.
  guint64 take();

 private:
  struct Unit {
    gint64 count;  // picture order count
    guint64 sequence;
  };

  // Whether the unit begins a sequence, whether it ends one (the next unit begins one
  // then), and whether it is an H.265 IRAP picture.
  void read_nal_types(std::span<const guint8> access_unit, bool *begins, bool *ends,
                      bool *irap) const;

  const bool reorders_;  // H.264 and H.265
  const bool h264_;
  const size_t lookahead_;
  ryx_reader::AVCodecParserContextPtr parser_;
  ryx_reader::AVCodecContextPtr parser_context_;
  std::deque<Unit> pending_;
  guint64 sequences_ = 0;  // begun so far
  bool sequence_ended_ = false;
  gint64 sequence_max_ = 0;  // the largest count of the sequence read last

  // The sequence that the units taken last belong to.
  guint64 taken_sequence_ = G_MAXUINT64;
  guint64 taken_ = 0;          // units taken, every sequence
  guint64 sequence_base_ = 0;  // units of the sequences before the current one
  // Counts of the current sequence's units taken: the largest ones, and how many smaller
  // ones were forgotten (no unit still to come is shown before them).
  std::multiset<gint64> shown_;
  guint64 forgotten_ = 0;
};

}  // namespace ryx_sim

#endif  // RYX_SOURCES_PRESENTATION_ORDER_H
