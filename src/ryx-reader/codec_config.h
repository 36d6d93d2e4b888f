// codec_config.h: the codec configuration record of a reader's stream as the framework
// knows it, and the frames whose packets must tell it of another one.
//
// The framework reads the record from the caps that the reader's first stream filled.
// When a later frame's parameter sets (or AV1 sequence header) differ, that frame's
// packet carries its record as AV_PKT_DATA_NEW_EXTRADATA. A record counts as given only
// once its packet is delivered: packets are held back by one, and a restart drops the held
// one, so the record that rides with it is not the framework's until then.
#ifndef RYX_READER_RYX_READER_CODEC_CONFIG_H
#define RYX_READER_RYX_READER_CODEC_CONFIG_H

#include <glib.h>
extern "C" {
#include <libavcodec/packet.h>
}

#include <span>
#include <vector>

#include "util_ryx2av/buffer.h"

namespace ryx_reader {

class CodecConfig {
 public:
  using Record = std::vector<guint8>;

  // The record that the packet of the frame just converted is to carry: the frame's own,
  // when it differs from the one the framework has once the held packet is delivered.
  // Empty for none. A frame without a record of its own (a P frame, JPEG) changes nothing,
  // nor does one whose parameter sets make no record.
  Record record_for(const FrameHeader &header);

  // Puts the record onto the frame's packet as new extradata; false when there is no
  // memory for it (the packet goes without it, and the next frame with the same parameter
  // sets tries again).
  bool attach(AVPacket *packet, Record record);

  // The held packet goes to the framework, with its record if it carries one, and the
  // newest packet is held in its place.
  void held_replaced();
  // The held packet was dropped (a teardown), and its record with it.
  void held_dropped();

 private:
  // What the next frame is compared with: the held packet's record, else the last one
  // delivered, else the caps'.
  std::span<const guint8> known() const;

  Record caps_;       // the record the framework read from the caps
  Record delivered_;  // the last record delivered with a packet
  Record held_;       // the record of the held packet
  Record newest_;     // the record attached to the newest packet, not yet held
};

}  // namespace ryx_reader

#endif  // RYX_READER_RYX_READER_CODEC_CONFIG_H
