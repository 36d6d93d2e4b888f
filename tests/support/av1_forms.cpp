// av1_forms.cpp: rewriting an IVF file's temporal units into other forms.
#include "support/av1_forms.h"

#include <cstddef>
#include <optional>

namespace ryx_test {

namespace {

using Bytes = std::vector<uint8_t>;

// Rewrites each frame of an IVF file so that its AV1 temporal unit takes another form, while the
// file header and the frame timestamps stay as they were. rewrite_ivf() walks the frame records,
// split() cuts a unit into OBUs, and rewrite_unit() writes them back through write_obu() in the
// chosen form. The frame's size is then written anew, since most forms change it. Input that
// doesn't parse gives an empty result, not a partial file.
constexpr uint8_t kTemporalDelimiter = 2;
constexpr uint8_t kSequenceHeader = 1;
constexpr uint8_t kHasSize = 0x02;
constexpr uint8_t kExtension = 0x04;

// obu_size is not kept, since write_obu() derives it from the payload's length.
struct Obu {
  uint8_t type;
  Bytes header;  // the header byte and the extension byte, as written
  Bytes payload;
};

// Makes no bounds check: the caller ensures that pos + bytes lies inside data and that bytes is at
// most 4. The bytes 20 00 give 32.
uint32_t read_le(const Bytes &data, size_t pos, size_t bytes) {
  uint32_t value = 0;
  for (size_t i = 0; i < bytes; i++) {
    value |= uint32_t{data[pos + i]} << (8 * i);
  }
  return value;
}

void write_le32(Bytes &out, uint32_t value) {
  for (int i = 0; i < 4; i++) {
    out.push_back(static_cast<uint8_t>(value >> (8 * i)));
  }
}

// Gives nullopt when a header, size field or payload would run past the unit's end; an empty unit
// gives an empty list.
std::optional<std::vector<Obu>> split(const Bytes &unit) {
  std::vector<Obu> obus;
  for (size_t pos = 0; pos < unit.size();) {
    const uint8_t byte = unit[pos];
    const size_t header_size = (byte & kExtension) != 0 ? 2 : 1;
    if (pos + header_size > unit.size()) {
      return std::nullopt;
    }
    size_t at = pos + header_size;
    uint64_t size = 0;
    if ((byte & kHasSize) != 0) {
      for (int i = 0;; i++) {
        // Checked before each read: the field has at most 8 bytes of 7 bits, lowest group first.
        // 85 01 gives 5 + (1 << 7) = 133.
        if (i == 8 || at >= unit.size()) {
          return std::nullopt;
        }
        size |= uint64_t{unit[at] & 0x7Fu} << (7 * i);
        if ((unit[at++] & 0x80) == 0) {
          break;
        }
      }
    } else {
      // Without a size field the OBU takes the rest of the unit, so the loop ends after it.
      size = unit.size() - at;
    }
    // at never exceeds unit.size() here, so the subtraction can't wrap, while at + size could for
    // a huge size.
    if (size > unit.size() - at) {
      return std::nullopt;
    }
    obus.push_back({static_cast<uint8_t>((byte >> 3) & 0x0F),
                    Bytes(unit.begin() + pos, unit.begin() + pos + header_size),
                    Bytes(unit.begin() + at, unit.begin() + at + size)});
    pos = at + size;
  }
  return obus;
}

// leb128() as short as it goes, or in all of its 8 bytes.
void write_leb128(Bytes &out, uint64_t value, bool padded) {
  for (int i = 0; i < 8; i++) {
    const uint8_t group = (value >> (7 * i)) & 0x7F;
    // Padded, the first seven bytes carry the continuation bit, so 0 becomes seven 80 bytes and a
    // 00. Otherwise the bit is set only while higher bits remain: 133 gives 85 01.
    const bool more = padded ? i < 7 : (value >> (7 * (i + 1))) != 0;
    out.push_back(more ? group | 0x80 : group);
    if (!more) {
      return;
    }
  }
}

void write_obu(Bytes &out, const Obu &obu, bool sized, bool padded) {
  // Only the size flag changes; the extension flag stays, so it still matches the extension byte
  // copied next.
  out.push_back(sized ? obu.header[0] | kHasSize : obu.header[0] & ~kHasSize);
  out.insert(out.end(), obu.header.begin() + 1, obu.header.end());
  if (sized) {
    write_leb128(out, obu.payload.size(), padded);
  }
  out.insert(out.end(), obu.payload.begin(), obu.payload.end());
}

Bytes rewrite_unit(const std::vector<Obu> &obus, Av1Form form) {
  Bytes out;
  for (size_t i = 0; i < obus.size(); i++) {
    const Obu &obu = obus[i];
    const bool delimiter = obu.type == kTemporalDelimiter;
    switch (form) {
      case Av1Form::kPaddedDelimiter:
        write_obu(out, obu, true, delimiter);
        break;
      case Av1Form::kPaddedSizes:
        write_obu(out, obu, true, true);
        break;
      case Av1Form::kLastUnsized:
        // Only the last OBU can go without its size, because a reader then takes everything up to
        // the unit's end.
        write_obu(out, obu, i + 1 < obus.size(), false);
        break;
      case Av1Form::kNoDelimiter:
        if (!delimiter) {
          write_obu(out, obu, true, false);
        }
        break;
      case Av1Form::kPaddingFirst:
        // Units without a sequence header get no padding OBU.
        if (obu.type == kSequenceHeader) {
          // obu_type 15 (OBU_PADDING), obu_has_size_field, obu_size 3, padding bytes
          out.insert(out.end(), {0x7A, 0x03, 0xAA, 0xBB, 0xCC});
        }
        write_obu(out, obu, true, false);
        break;
      case Av1Form::kDelimiterPayload:
        if (delimiter) {
          // Header 12 is type 2 with a size field, then size 1 and one payload byte. It replaces
          // the whole delimiter.
          out.insert(out.end(), {0x12, 0x01, 0x00});
        } else {
          write_obu(out, obu, true, false);
        }
        break;
    }
  }
  return out;
}

}  // namespace

const char *av1_form_name(Av1Form form) {
  switch (form) {
    case Av1Form::kPaddedDelimiter:
      return "padded_delimiter";
    case Av1Form::kPaddedSizes:
      return "padded_sizes";
    case Av1Form::kLastUnsized:
      return "last_unsized";
    case Av1Form::kNoDelimiter:
      return "no_delimiter";
    case Av1Form::kPaddingFirst:
      return "padding_first";
    case Av1Form::kDelimiterPayload:
      return "delimiter_payload";
  }
  return "?";
}

Bytes rewrite_ivf(const Bytes &ivf, Av1Form form) {
  // "DKIF", version, header size, "AV01", ...; then per frame its size (4 bytes), its
  // timestamp (8) and its temporal unit, all little-endian.
  if (ivf.size() < 32 || ivf[0] != 'D' || ivf[1] != 'K' || ivf[2] != 'I' || ivf[3] != 'F') {
    return {};
  }
  const size_t header_size = read_le(ivf, 6, 2);
  if (header_size < 32 || header_size > ivf.size()) {
    return {};
  }
  Bytes out(ivf.begin(), ivf.begin() + header_size);
  for (size_t pos = header_size; pos < ivf.size();) {
    if (ivf.size() - pos < 12) {
      return {};
    }
    const size_t size = read_le(ivf, pos, 4);
    // The check above leaves at least 12 bytes, so this subtraction can't wrap.
    if (size > ivf.size() - pos - 12) {
      return {};
    }
    const Bytes unit(ivf.begin() + pos + 12, ivf.begin() + pos + 12 + size);
    const std::optional<std::vector<Obu>> obus = split(unit);
    if (!obus) {
      return {};
    }
    const Bytes rewritten = rewrite_unit(*obus, form);
    write_le32(out, static_cast<uint32_t>(rewritten.size()));
    out.insert(out.end(), ivf.begin() + pos + 4, ivf.begin() + pos + 12);
    out.insert(out.end(), rewritten.begin(), rewritten.end());
    pos += 12 + size;
  }
  return out;
}

}  // namespace ryx_test
