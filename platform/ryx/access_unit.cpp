// access_unit.cpp: a service frame from one encoded access unit, chunked as the service
// chunks its frames.
//
// H.264/H.265: the first chunk holds the header region (every unit before the first coded
// unit, each behind 00 00 00 01) and the start of the first coded unit; every further NAL
// unit opens a chunk with 00 00 00 01; a unit longer than the chunk limit goes on in
// continuation chunks, which never begin with a start code because the splitting below
// cuts at every 00 00 01. AV1 temporal units and JPEG pictures are handed out whole, in
// pieces of at most the limit.
#include <algorithm>
#include <optional>

#include "ryx-private.h"

namespace {

constexpr guint8 kStartCode[4] = {0, 0, 0, 1};

struct Span {
  const guint8 *data;
  size_t size;
};

// Reads the bits of a NAL unit's payload, dropping the emulation-prevention bytes
// (00 00 03) on the way; reads past the end give nullopt.
class BitReader {
 public:
  BitReader(const guint8 *data, size_t size) : data_(data), size_(size) {}

  std::optional<guint32> bits(unsigned n) {
    guint32 v = 0;
    for (unsigned i = 0; i < n; i++) {
      if (bit_ == 0 && !next_byte()) {
        return std::nullopt;
      }
      bit_--;
      v = (v << 1) | ((byte_ >> bit_) & 1);
    }
    return v;
  }

  // Exp-Golomb ue(v); values beyond 32 bits are malformed here.
  std::optional<guint32> ue() {
    unsigned zeros = 0;
    for (;;) {
      auto b = bits(1);
      if (!b) {
        return std::nullopt;
      }
      if (*b) {
        break;
      }
      if (++zeros > 31) {
        return std::nullopt;
      }
    }
    auto rest = bits(zeros);
    if (!rest) {
      return std::nullopt;
    }
    return static_cast<guint32>((guint64{1} << zeros) - 1 + *rest);
  }

 private:
  bool next_byte() {
    if (pos_ >= size_) {
      return false;
    }
    if (zeros_ >= 2 && data_[pos_] == 3) {
      zeros_ = 0;
      if (++pos_ >= size_) {
        return false;
      }
    }
    byte_ = data_[pos_++];
    zeros_ = byte_ == 0 ? zeros_ + 1 : 0;
    bit_ = 8;
    return true;
  }

  const guint8 *data_;
  size_t size_;
  size_t pos_ = 0;
  unsigned zeros_ = 0;
  guint8 byte_ = 0;
  unsigned bit_ = 0;
};

// The NAL units of an Annex-B access unit, without start codes and without the zero
// bytes that pad the stream between units. Leading zero bytes are allowed, anything else
// before the first start code is not.
bool split_annex_b(const guint8 *data, size_t size, std::vector<Span> *units, GError **error) {
  size_t i = 0;
  while (i < size && data[i] == 0) {
    i++;
  }
  if (i < 2 || i >= size || data[i] != 1) {
    g_set_error_literal(error, RYX_ERROR, RYX_ERROR_INVALID_ARGUMENT,
                        "access unit does not begin with a start code");
    return false;
  }
  size_t begin = i + 1;
  for (;;) {
    size_t next = begin;
    while (next + 2 < size && !(data[next] == 0 && data[next + 1] == 0 && data[next + 2] == 1)) {
      next++;
    }
    bool last = next + 2 >= size;
    size_t end = last ? size : next;
    while (end > begin && data[end - 1] == 0) {
      end--;
    }
    if (end > begin) {
      units->push_back(Span{data + begin, end - begin});
    }
    if (last) {
      return true;
    }
    begin = next + 3;
  }
}

bool h264_is_coded(const Span &u) {
  unsigned type = u.data[0] & 0x1F;
  return type >= 1 && type <= 5;
}

bool h265_is_coded(const Span &u) {
  return u.size >= 2 && ((u.data[0] >> 1) & 0x3F) < 32;
}

// slice_type of an H.264 slice or data partition A: 0 P, 1 B, 2 I, 3 SP, 4 SI.
std::optional<guint32> h264_slice_type(const Span &u) {
  BitReader r(u.data + 1, u.size - 1);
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
    unsigned type = u.data[0] & 0x1F;
    if (type == 5) {
      return RYX_FRAME_TYPE_H264_IDR;
    }
    if (type != 1 && type != 2) {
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
  if (u.size < 2) {
    return std::nullopt;
  }
  BitReader r(u.data + 2, u.size - 2);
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
    if (((u.data[0] >> 1) & 0x3F) == 34) {
      if (auto p = h265_parse_pps(u)) {
        pps.push_back(*p);
      }
    }
  }
  for (const Span &u : units) {
    if (!h265_is_coded(u) || (((u.data[0] & 1) << 5) | (u.data[1] >> 3)) != 0) {
      continue;  // the base layer's picture decides
    }
    unsigned type = (u.data[0] >> 1) & 0x3F;
    if (type == 19 || type == 20) {
      return RYX_FRAME_TYPE_H265_IDR;
    }
    if (type >= 16 && type <= 23) {
      return RYX_FRAME_TYPE_H265_I;
    }
    BitReader r(u.data + 2, u.size - 2);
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

void append(std::vector<guint8> *out, const guint8 *data, size_t size) {
  out->insert(out->end(), data, data + size);
}

RyxFrame *nal_frame(bool h264, const guint8 *data, size_t size, size_t max_chunk, GError **error) {
  std::vector<Span> units;
  if (!split_annex_b(data, size, &units, error)) {
    return nullptr;
  }
  auto is_coded = h264 ? h264_is_coded : h265_is_coded;
  auto first_coded = std::find_if(units.begin(), units.end(), is_coded);
  if (first_coded == units.end()) {
    g_set_error_literal(error, RYX_ERROR, RYX_ERROR_INVALID_ARGUMENT,
                        h264 ? "H.264 access unit without a coded slice"
                             : "H.265 access unit without a coded slice segment");
    return nullptr;
  }

  RyxFrame *frame = ryx_sim_frame_new(h264 ? h264_frame_type(units) : h265_frame_type(units));
  std::vector<guint8> first;
  for (auto u = units.begin(); u != first_coded; ++u) {
    append(&first, kStartCode, 4);
    append(&first, u->data, u->size);
  }
  // The header region fits the 32-bit header size: units of an access unit this large
  // are no frame any service hands out.
  if (first.size() > G_MAXUINT32) {
    g_object_unref(frame);
    g_set_error_literal(error, RYX_ERROR, RYX_ERROR_INVALID_ARGUMENT,
                        "header region of the access unit exceeds 4 GiB");
    return nullptr;
  }
  ryx_sim_frame_set_header_size(frame, static_cast<guint32>(first.size()));

  bool first_chunk = true;
  for (auto u = first_coded; u != units.end(); ++u) {
    std::vector<guint8> chunk = first_chunk ? std::move(first) : std::vector<guint8>();
    // The first chunk may exceed the limit by the header region, and always carries the
    // first coded unit's start code and NAL header: the client finds the unit there.
    size_t room = chunk.size() < max_chunk ? max_chunk - chunk.size() : 0;
    room = std::max(room, std::min<size_t>(4 + u->size, 4 + (h264 ? 1 : 2)));
    size_t take = std::min(room, 4 + u->size) - 4;
    append(&chunk, kStartCode, 4);
    append(&chunk, u->data, take);
    ryx_sim::frame_add_chunk(frame, std::move(chunk));
    for (size_t offset = take; offset < u->size;) {
      size_t n = std::min(max_chunk, u->size - offset);
      ryx_sim::frame_add_chunk(frame, std::vector<guint8>(u->data + offset, u->data + offset + n));
      offset += n;
    }
    first_chunk = false;
  }
  return frame;
}

// leb128() of the AV1 specification, at most 8 bytes.
bool read_leb128(const guint8 *data, size_t size, size_t *pos, guint64 *value) {
  *value = 0;
  for (unsigned i = 0; i < 8; i++) {
    if (*pos >= size) {
      return false;
    }
    guint8 byte = data[(*pos)++];
    *value |= guint64{byte & 0x7Fu} << (7 * i);
    if (!(byte & 0x80)) {
      return true;
    }
  }
  return false;
}

// Walks the OBUs of a low-overhead temporal unit: a key frame with its sequence header
// makes a key frame; *headers_end is where the sequence header ends, so that the first
// chunk can carry it whole.
bool av1_frame_type(const guint8 *data, size_t size, RyxFrameType *type, size_t *headers_end,
                    GError **error) {
  bool sequence_header = false, reduced_still = false, key = false, intra_only = false;
  bool any_frame = false;
  *headers_end = 0;
  size_t pos = 0;
  while (pos < size) {
    guint8 h = data[pos];
    unsigned obu_type = (h >> 3) & 0xF;
    bool extension = h & 0x4;
    bool has_size = h & 0x2;
    if (h & 0x80) {
      g_set_error(error, RYX_ERROR, RYX_ERROR_INVALID_ARGUMENT,
                  "AV1 OBU at offset %" G_GSIZE_FORMAT " has its forbidden bit set", pos);
      return false;
    }
    pos += extension ? 2 : 1;
    guint64 obu_size = 0;
    if (has_size) {
      if (!read_leb128(data, size, &pos, &obu_size)) {
        g_set_error_literal(error, RYX_ERROR, RYX_ERROR_INVALID_ARGUMENT,
                            "AV1 OBU size field runs past the temporal unit");
        return false;
      }
    } else {
      obu_size = pos <= size ? size - pos : 0;
    }
    if (pos > size || obu_size > size - pos) {
      g_set_error_literal(error, RYX_ERROR, RYX_ERROR_INVALID_ARGUMENT,
                          "AV1 OBU runs past the temporal unit");
      return false;
    }
    const guint8 *payload = data + pos;
    pos += obu_size;
    if (obu_type == 1 && obu_size > 0) {  // OBU_SEQUENCE_HEADER
      sequence_header = true;
      // seq_profile f(3), still_picture f(1), reduced_still_picture_header f(1)
      reduced_still = (payload[0] >> 3) & 1;
      *headers_end = pos;
    } else if ((obu_type == 3 || obu_type == 6) && obu_size > 0) {  // FRAME_HEADER, FRAME
      any_frame = true;
      BitReader r(payload, obu_size);
      if (reduced_still) {
        key = true;
        continue;
      }
      auto show_existing = r.bits(1);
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
  size_t offset = 0;
  size_t n = std::min(size, std::max(max_chunk, first_min));
  while (offset < size) {
    ryx_sim::frame_add_chunk(frame, std::vector<guint8>(data + offset, data + offset + n));
    offset += n;
    n = std::min(max_chunk, size - offset);
  }
  return frame;
}

}  // namespace

RyxFrame *ryx_sim_frame_new_from_access_unit(RyxFormat format, const guint8 *data, gsize size,
                                             gsize max_chunk_size, GError **error) {
  RYX_SIM_RETURN_VAL_IF_FAIL(error == NULL || *error == NULL, nullptr);
  if (!data || size == 0) {
    g_set_error_literal(error, RYX_ERROR, RYX_ERROR_INVALID_ARGUMENT, "empty access unit");
    return nullptr;
  }
  size_t max_chunk = max_chunk_size ? max_chunk_size : ryx_sim::device_max_chunk_size();
  switch (format) {
    case RYX_FORMAT_H264:
      return nal_frame(true, data, size, max_chunk, error);
    case RYX_FORMAT_H265:
      return nal_frame(false, data, size, max_chunk, error);
    case RYX_FORMAT_AV1: {
      RyxFrameType type;
      size_t headers_end;
      if (!av1_frame_type(data, size, &type, &headers_end, error)) {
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
