// av1_forms.h: AV1 temporal units of a real IVF file written in other forms that the
// standard allows and encoders write, for replays that must not tell them apart.
//
// Written here from the file's bytes with a reader of its own, not with the bitstream
// toolkit that the file source uses, so that a mistake in one does not hide in the other.
#ifndef RYX_TEST_AV1_FORMS_H
#define RYX_TEST_AV1_FORMS_H

#include <cstdint>
#include <string>
#include <vector>

namespace ryx_test {

enum class Av1Form {
  kPaddedDelimiter,   // the delimiter's obu_size in 8 bytes: 12 80 80 80 80 80 80 80 00
  kPaddedSizes,       // every obu_size in 8 bytes
  kLastUnsized,       // the last OBU of every unit without obu_size, running to the end
  kNoDelimiter,       // no temporal delimiter at all
  kPaddingFirst,      // a padding OBU between the delimiter and the sequence header
  kDelimiterPayload,  // not allowed: a delimiter with a payload byte
};

const char *av1_form_name(Av1Form form);

// The IVF file with every frame's temporal unit rewritten into the form; empty when the
// file is no IVF file of low-overhead temporal units, with every OBU sized but perhaps
// the last.
std::vector<uint8_t> rewrite_ivf(const std::vector<uint8_t> &ivf, Av1Form form);

}  // namespace ryx_test

#endif  // RYX_TEST_AV1_FORMS_H
