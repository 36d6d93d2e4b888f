// access_unit.cpp: a service frame from one encoded access unit, chunked as the service
// chunks its frames.
//
// H.264/H.265: the first chunk holds the header region (every unit before the first coded
// unit, each behind 00 00 00 01; access unit delimiters are left out) and the start of the
// first coded unit; every further NAL unit opens a chunk with 00 00 00 01; a unit longer
// than the chunk limit goes on in continuation chunks, which never begin with a start code
// because the splitting below cuts at every 00 00 01. AV1 temporal units and JPEG pictures
// are handed out whole, in pieces of at most the limit.
#include <algorithm>
#include <cstring>
#include <optional>
#include <span>

#include "bitstream/annexb.h"
#include "bitstream/bit_reader.h"
#include "bitstream/nal.h"
#include "bitstream/obu.h"
#include "ryx-private.h"

namespace {

namespace av1 = bitstream::av1;
namespace h264 = bitstream::h264;
namespace h265 = bitstream::h265;
using bitstream::BitReader;
using Span = std::span<const guint8>;

constexpr BitReader::Escaping kRbsp = BitReader::Escaping::kEmulationPrevention;

// The NAL units of an Annex-B access unit, without start codes and without the zero
// bytes that pad the stream between units. Leading zero bytes are allowed, anything else
// before the first start code is not.
bool split_annex_b(Span data, std::vector<Span> *units, GError **error) {
  bitstream::AnnexbUnits iterator(data);
  // Zero bytes alone lead to nothing, and have no start code either.
  if (iterator.leading() != 0 || bitstream::find_start_code(data) == data.size()) {
    g_set_error_literal(error, RYX_ERROR, RYX_ERROR_INVALID_ARGUMENT,
                        "access unit does not begin with a start code");
    return false;
  }
  Span unit;
  while (iterator.next(&unit)) {
    units->push_back(unit);
  }
  return true;
}

bool h264_is_coded(const Span &u) {
  return h264::is_vcl(h264::nal_type(u[0]));
}

bool h265_is_coded(const Span &u) {
  return u.size() >= 2 && h265::is_vcl(h265::nal_type(u[0]));
}

// slice_type of an H.264 slice or data partition A: 0 P, 1 B, 2 I, 3 SP, 4 SI.
std::optional<guint32> h264_slice_type(const Span &u) {
  BitReader r(u.subspan(1), kRbsp);
  if (!r.ue()) {  // first_mb_in_slice
    return std::nullopt;
  }
  auto slice_type = r.ue();
  if (!slice_type || *slice_type > 9) {
    return std::nullopt;
  }
  return *slice_type % 5;
}

RyxFrameType h264_frame_type(const std::vector<Span> &units) {
  bool any = false, b = false, p = false, sp = false, i = false;
  for (const Span &u : units) {
    const guint8 type = h264::nal_type(u[0]);
    if (type == h264::kIdrSlice) {
      return RYX_FRAME_TYPE_H264_IDR;
    }
    if (type != h264::kSlice && type != h264::kPartitionA) {
      continue;  // partitions B and C carry no slice header
    }
    auto st = h264_slice_type(u);
    if (!st) {
      continue;
    }
    any = true;
    b |= *st == 1;
    p |= *st == 0;
    sp |= *st == 3;
    i |= *st == 2;
  }
  // A picture is as dependent as its most dependent slice.
  if (!any) {
    return RYX_FRAME_TYPE_H264_OTHER;
  }
  if (b) {
    return RYX_FRAME_TYPE_H264_B;
  }
  if (p) {
    return RYX_FRAME_TYPE_H264_P;
  }
  if (sp) {
    return RYX_FRAME_TYPE_H264_SP;
  }
  return i ? RYX_FRAME_TYPE_H264_I : RYX_FRAME_TYPE_H264_SI;
}

struct H265Pps {
  guint32 id;
  guint32 num_extra_slice_header_bits;
};

std::optional<H265Pps> h265_parse_pps(const Span &u) {
  // A unit cut inside its 2-byte NAL header has no payload to read.
  if (u.size() < 2) {
    return std::nullopt;
  }
  BitReader r(u.subspan(2), kRbsp);
  auto id = r.ue();
  auto sps_id = r.ue();
  auto dependent = r.bits(1);
  auto output_flag = r.bits(1);
  auto extra = r.bits(3);
  if (!id || !sps_id || !dependent || !output_flag || !extra) {
    return std::nullopt;
  }
  return H265Pps{*id, *extra};
}

RyxFrameType h265_frame_type(const std::vector<Span> &units) {
  std::vector<H265Pps> pps;
  for (const Span &u : units) {
    if (h265::nal_type(u[0]) == h265::kPps) {
      if (auto p = h265_parse_pps(u)) {
        pps.push_back(*p);
      }
    }
  }
  for (const Span &u : units) {
    if (!h265_is_coded(u) || h265::layer_id(u[0], u[1]) != 0) {
      continue;  // the base layer's picture decides
    }
    const guint8 type = h265::nal_type(u[0]);
    if (h265::is_idr(type)) {
      return RYX_FRAME_TYPE_H265_IDR;
    }
    if (h265::is_irap(type)) {
      return RYX_FRAME_TYPE_H265_I;
    }
    BitReader r(u.subspan(2), kRbsp);
    auto first_in_pic = r.bits(1);
    if (!first_in_pic || !*first_in_pic) {
      continue;  // later slice segments need the SPS to be read; the first one decides
    }
    auto pps_id = r.ue();
    if (!pps_id) {
      return RYX_FRAME_TYPE_H265_OTHER;
    }
    // Without its PPS in the unit, take the common num_extra_slice_header_bits of 0.
    guint32 extra = 0;
    for (const H265Pps &p : pps) {
      if (p.id == *pps_id) {
        extra = p.num_extra_slice_header_bits;
      }
    }
    if (extra && !r.bits(extra)) {
      return RYX_FRAME_TYPE_H265_OTHER;
    }
    auto slice_type = r.ue();
    if (!slice_type || *slice_type > 2) {
      return RYX_FRAME_TYPE_H265_OTHER;
    }
    // Even types up to 14 are sub-layer non-reference pictures.
    bool nonref = type <= 14 && type % 2 == 0;
    switch (*slice_type) {
      case 0:
        return nonref ? RYX_FRAME_TYPE_H265_B_NONREF : RYX_FRAME_TYPE_H265_B;
      case 1:
        return nonref ? RYX_FRAME_TYPE_H265_P_NONREF : RYX_FRAME_TYPE_H265_P;
      default:
        return RYX_FRAME_TYPE_H265_I_NONIRAP;
    }
  }
  return RYX_FRAME_TYPE_H265_OTHER;
}

RyxFrame *nal_frame(bool h264, Span data, size_t max_chunk, GError **error) {
  std::vector<Span> units;
  if (!split_annex_b(data, &units, error)) {
    return nullptr;
  }
  // A delimiter marks where an access unit begins in a byte stream. A frame is one unit
  // already, and the service's header region holds parameter sets and SEI only.
  std::erase_if(units, [h264](const Span &u) {
    return h264 ? h264::nal_type(u[0]) == h264::kAud : h265::nal_type(u[0]) == h265::kAud;
  });
  auto is_coded = h264 ? h264_is_coded : h265_is_coded;
  auto first_coded = std::find_if(units.begin(), units.end(), is_coded);
  if (first_coded == units.end()) {
    g_set_error_literal(error, RYX_ERROR, RYX_ERROR_INVALID_ARGUMENT,
                        h264 ? "H.264 access unit without a coded slice"
                             : "H.265 access unit without a coded slice segment");
    return nullptr;
  }

  size_t header = 0;
  for (auto u = units.begin(); u != first_coded; ++u) {
    header += 4 + u->size();
  }
  // The header region fits the 32-bit header size: units of an access unit this large
  // are no frame any service hands out.
  if (header > G_MAXUINT32) {
    g_set_error_literal(error, RYX_ERROR, RYX_ERROR_INVALID_ARGUMENT,
                        "header region of the access unit exceeds 4 GiB");
    return nullptr;
  }
  size_t size = header;
  size_t chunks = 0;  // at most
  for (auto u = first_coded; u != units.end(); ++u) {
    size += 4 + u->size();
    chunks += 2 + u->size() / max_chunk;
  }

  // The whole frame in one block, every unit behind 00 00 00 01; the chunks cut it.
  RyxFrame *frame = ryx_sim_frame_new(h264 ? h264_frame_type(units) : h265_frame_type(units));
  ryx_sim_frame_set_header_size(frame, static_cast<guint32>(header));
  guint8 *const block = ryx_sim::frame_alloc_block(frame, size, chunks);
  guint8 *out = block;
  for (const Span &u : units) {
    memcpy(out, bitstream::kStartCode, 4);
    memcpy(out + 4, u.data(), u.size());
    out += 4 + u.size();
  }
  const guint8 *chunk = block;  // where the next chunk begins
  size_t room = header < max_chunk ? max_chunk - header : 0;
  for (auto u = first_coded; u != units.end(); ++u) {
    // The first chunk may exceed the limit by the header region, and always carries the
    // first coded unit's start code and NAL header: the client finds the unit there.
    room = std::max(room, std::min<size_t>(4 + u->size(), 4 + (h264 ? 1 : 2)));
    const size_t take = std::min(room, 4 + u->size()) - 4;
    const guint8 *opener_end = chunk + (u == first_coded ? header : 0) + 4 + take;
    ryx_sim::frame_add_block_chunk(frame, chunk, opener_end - chunk);
    chunk = opener_end;
    for (size_t left = u->size() - take; left > 0;) {
      const size_t n = std::min(max_chunk, left);
      ryx_sim::frame_add_block_chunk(frame, chunk, n);
      chunk += n;
      left -= n;
    }
    room = max_chunk;
  }
  return frame;
}

// Walks the OBUs of a low-overhead temporal unit: a key frame with its sequence header
// makes a key frame; *headers_end is where the sequence header ends, so that the first
// chunk can carry it whole.
bool av1_frame_type(Span data, RyxFrameType *type, size_t *headers_end, GError **error) {
  bool sequence_header = false, reduced_still = false, key = false, intra_only = false;
  bool any_frame = false;
  *headers_end = 0;
  for (size_t pos = 0; pos < data.size();) {
    av1::ObuError obu_error;
    const std::optional<av1::Obu> obu = av1::read_obu(data, pos, &obu_error);
    if (!obu) {
      if (obu_error == av1::ObuError::kForbiddenBit) {
        g_set_error(error, RYX_ERROR, RYX_ERROR_INVALID_ARGUMENT,
                    "AV1 OBU at offset %" G_GSIZE_FORMAT " has its forbidden bit set", pos);
      } else if (obu_error == av1::ObuError::kSizeUnbounded ||
                 (obu_error == av1::ObuError::kSizeFieldCut &&
                  av1::ObuHeader::parse(data[pos]).has_size)) {
        g_set_error_literal(error, RYX_ERROR, RYX_ERROR_INVALID_ARGUMENT,
                            "AV1 OBU size field runs past the temporal unit");
      } else {
        g_set_error_literal(error, RYX_ERROR, RYX_ERROR_INVALID_ARGUMENT,
                            "AV1 OBU runs past the temporal unit");
      }
      return false;
    }
    pos += obu->size;
    const Span payload = obu->payload;
    if (obu->header.type == av1::kSequenceHeader && !payload.empty()) {
      sequence_header = true;
      // seq_profile f(3), still_picture f(1), reduced_still_picture_header f(1)
      BitReader r(payload);
      r.skip(4);
      reduced_still = r.flag().value_or(false);
      *headers_end = pos;
    } else if ((obu->header.type == av1::kFrameHeader || obu->header.type == av1::kFrame) &&
               !payload.empty()) {
      any_frame = true;
      if (reduced_still) {
        key = true;
        continue;
      }
      BitReader r(payload);
      auto show_existing = r.flag();
      if (show_existing && !*show_existing) {
        auto frame_type = r.bits(2);  // KEY_FRAME 0, INTER 1, INTRA_ONLY 2, SWITCH 3
        key |= frame_type && *frame_type == 0;
        intra_only |= frame_type && *frame_type == 2;
      }
    }
  }
  if (!any_frame) {
    g_set_error_literal(error, RYX_ERROR, RYX_ERROR_INVALID_ARGUMENT,
                        "AV1 temporal unit without a frame");
    return false;
  }
  if (sequence_header && key) {
    *type = RYX_FRAME_TYPE_AV1_KEY;
  } else if (intra_only) {
    *type = RYX_FRAME_TYPE_AV1_INTRA_ONLY;
  } else {
    *type = RYX_FRAME_TYPE_AV1_INTER;
  }
  return true;
}

RyxFrame *whole_frame(RyxFrameType type, const guint8 *data, size_t size, size_t first_min,
                      size_t max_chunk) {
  RyxFrame *frame = ryx_sim_frame_new(type);
  guint8 *const block = ryx_sim::frame_alloc_block(frame, size, 2 + size / max_chunk);
  memcpy(block, data, size);
  size_t offset = 0;
  size_t n = std::min(size, std::max(max_chunk, first_min));
  while (offset < size) {
    ryx_sim::frame_add_block_chunk(frame, block + offset, n);
    offset += n;
    n = std::min(max_chunk, size - offset);
  }
  return frame;
}

}  // namespace

RyxFrame *ryx_sim_frame_new_from_access_unit(RyxFormat format, const guint8 *data, gsize size,
                                             gsize max_chunk_size, GError **error) {
  RYX_RETURN_VAL_IF_FAIL(error == NULL || *error == NULL, nullptr);
  if (!data || size == 0) {
    g_set_error_literal(error, RYX_ERROR, RYX_ERROR_INVALID_ARGUMENT, "empty access unit");
    return nullptr;
  }
  size_t max_chunk = max_chunk_size ? max_chunk_size : ryx_sim::device_max_chunk_size();
  switch (format) {
    case RYX_FORMAT_H264:
      return nal_frame(true, Span(data, size), max_chunk, error);
    case RYX_FORMAT_H265:
      return nal_frame(false, Span(data, size), max_chunk, error);
    case RYX_FORMAT_AV1: {
      RyxFrameType type;
      size_t headers_end;
      if (!av1_frame_type(Span(data, size), &type, &headers_end, error)) {
        return nullptr;
      }
      return whole_frame(type, data, size, headers_end, max_chunk);
    }
    case RYX_FORMAT_JPEG:
      if (size < 4 || data[0] != 0xFF || data[1] != 0xD8) {
        g_set_error_literal(error, RYX_ERROR, RYX_ERROR_INVALID_ARGUMENT,
                            "JPEG picture does not begin with a start-of-image marker");
        return nullptr;
      }
      return whole_frame(RYX_FRAME_TYPE_JPEG, data, size, 0, max_chunk);
  }
  g_set_error(error, RYX_ERROR, RYX_ERROR_NOT_SUPPORTED, "unknown format %d",
              static_cast<int>(format));
  return nullptr;
}
