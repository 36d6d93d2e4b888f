// Codec configuration records from hand-made headers: each table row is one rule of the
// avcC/hvcC scan or the AV1 sequence-header cut, with its bytes labelled.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "ryx-reader.h"
#include "support/av_peers.h"
#include "support/h265_sps.h"
#include "support/log_capture.h"
#include "util_ryx2av/codec_data.h"

namespace {

using ryx_test::Bytes;
using ryx_test::escape_rbsp;
using ryx_test::h265_sps_rbsp;
using ryx_test::hex;

// Appends the parts in order and adds nothing between them, so the length of the result is the sum
// of the part lengths. The tables rely on this: expected offsets and record sizes are found by
// adding up the units and start codes listed in a row.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes &part : parts) {
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

// The input in a block of exactly its size, so that AddressSanitizer sees any read past it.
struct ExactCopy {
  // Empty input still gets a one-byte block while size stays 0. The parser then receives a pointer
  // to real storage together with a length of zero, which the AV1 row without bytes needs.
  explicit ExactCopy(const Bytes &bytes)
      : block(new guint8[bytes.empty() ? 1 : bytes.size()]), size(bytes.size()) {
    std::copy(bytes.begin(), bytes.end(), block.get());
  }
  std::unique_ptr<guint8[]> block;
  gsize size;
};

// Preset in the output variables to tell "not written" from "written as 0". It must differ from
// every offset and size that a row expects; a failed avcC/hvcC scan, for example, leaves 0 in the
// offset but this value in the size.
constexpr gsize kUntouched = 0xA5A5;

// Everything a test can observe of one parse, in plain values that outlive the input copy and the
// GLib allocations. The code starts at -1 because 0 is a real error code here: a scan that runs
// into the end of the buffer reports it.
struct Result {
  Bytes record;
  gsize offset = kUntouched;
  gsize size = kUntouched;
  int code = -1;  // -1: no error
  std::string message;
  bool returned_null = false;
};

// Takes over what a parse returned: the record and the error, if any.
Result collect(Result r, guint8 *record, GError *error) {
  // Noted apart from the bytes, since an empty record vector alone could not tell a null return
  // from a block of length 0.
  r.returned_null = record == nullptr;
  if (record != nullptr) {
    // r.size has already been filled by the parse call and is the only source of the block's
    // length. The bytes are copied out first, then the block goes back through g_free, as the
    // caller owns it.
    r.record.assign(record, record + r.size);
    g_free(record);
  }
  if (error != nullptr) {
    // A quark is the same number for the same string, so this pins the text of the error domain.
    // Renaming the domain in the library fails each test that goes through an error.
    EXPECT_EQ(g_quark_from_string("UtilRyx2AvError"), error->domain);
    r.code = error->code;
    r.message = error->message;
    g_error_free(error);
  }
  return r;
}

// Runs the avcC/hvcC scan on an exact-size copy. The copy lives until the function returns, so it
// outlasts the call, and the outputs go straight into the preset Result, where fields that the
// parser leaves alone keep their marker.
Result parse(const Bytes &input, bool is_h264) {
  ExactCopy copy(input);
  Result r;
  GError *error = nullptr;
  guint8 *record = util_ryx2av_codec_data_parse(copy.block.get(), copy.size, is_h264, &r.offset,
                                                &r.size, &error);
  return collect(r, record, error);
}

// The same path for the AV1 cut, which takes no codec flag. Empty input is passed on as well: the
// AV1 function is expected to answer it with a GError, whereas the avcC/hvcC function treats size
// 0 as a broken precondition.
Result parse_av1(const Bytes &input) {
  ExactCopy copy(input);
  Result r;
  GError *error = nullptr;
  guint8 *record =
      util_ryx2av_codec_data_parse_av1(copy.block.get(), copy.size, &r.offset, &r.size, &error);
  return collect(r, record, error);
}

// ---- Emulation prevention -----------------------------------------------------------

TEST(RemoveEmulationPrevention, DropsEachEscapeByteOnce) {
  // Each row gives escaped bytes and what must remain. In "zero count restarts", 00 00 arms the
  // escape, the 03 is dropped and the count goes back to 0; the next 00 makes it 1, so the last 03
  // is data and 00 00 00 03 remains.
  const struct {
    const char *name;
    Bytes in;
    Bytes out;
  } cases[] = {
      {"escape before 01", {0x00, 0x00, 0x03, 0x01}, {0x00, 0x00, 0x01}},
      {"two escapes in a row", {0x00, 0x00, 0x03, 0x00, 0x00, 0x03}, {0x00, 0x00, 0x00, 0x00}},
      {"escape at the very end", {0x00, 0x00, 0x03}, {0x00, 0x00}},
      {"03 after an escape stays", {0x00, 0x00, 0x03, 0x03}, {0x00, 0x00, 0x03}},
      {"three zeros before 03", {0x00, 0x00, 0x00, 0x03}, {0x00, 0x00, 0x00}},
      // No zeros are carried over the dropped 03: 00 03 is no escape.
      {"zero count restarts", {0x00, 0x00, 0x03, 0x00, 0x03}, {0x00, 0x00, 0x00, 0x03}},
      {"trailing 00 00 stays", {0x42, 0x00, 0x00}, {0x42, 0x00, 0x00}},
      {"no escape", {0x67, 0x64, 0x00, 0x28}, {0x67, 0x64, 0x00, 0x28}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // The function rewrites its buffer in place, so the row's input is copied first and stays
    // intact.
    Bytes buffer = c.in;
    const int length = remove_emulation_prevention(buffer.data(), static_cast<int>(buffer.size()));
    ASSERT_EQ(static_cast<int>(c.out.size()), length);
    // Only the returned length is compared. Bytes behind it are leftovers of the longer escaped
    // form and have no defined content for the caller.
    EXPECT_EQ(hex(c.out), hex(std::span(buffer).first(length)));
  }
  // Zero and negative lengths must give 0 without a write; the marker byte proves that the buffer
  // was not changed.
  guint8 byte = 0x55;
  EXPECT_EQ(0, remove_emulation_prevention(&byte, 0));
  EXPECT_EQ(0, remove_emulation_prevention(&byte, -4));
  EXPECT_EQ(0x55, byte);
}

// ---- Preconditions ------------------------------------------------------------------

TEST(CodecDataParse, PreconditionsWarnAndTouchNothing) {
  const guint8 bytes[] = {0x00, 0x00, 0x01, 0x65};
  gsize offset = kUntouched;
  gsize size = kUntouched;
  // Each row breaks exactly one precondition and keeps the other arguments valid, so the logged
  // expression shows which check fired.
  const struct {
    const guint8 *data;
    gsize size;
    gsize *offset;
    const char *expression;
  } cases[] = {
      {nullptr, sizeof bytes, &offset, "data != NULL"},
      {bytes, 0, &offset, "size != 0"},
      {bytes, sizeof bytes, nullptr, "codec_data_offset != NULL"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.expression);
    // Created anew for each row, so that the count of one critical message below belongs to this
    // call alone.
    ryx_test::LogCapture log;
    GError *error = nullptr;
    EXPECT_EQ(nullptr, util_ryx2av_codec_data_parse(c.data, c.size, TRUE, c.offset, &size, &error));
    // A broken precondition is reported through the log and not as a GError. The offset also keeps
    // its marker, unlike in a failed scan, where it becomes 0.
    EXPECT_EQ(nullptr, error);
    EXPECT_EQ(kUntouched, offset);
    EXPECT_EQ(kUntouched, size);
    const auto criticals = log.at(G_LOG_LEVEL_CRITICAL);
    ASSERT_EQ(1u, criticals.size());
    // The text is the one GLib builds from the function name and the literal source of the
    // condition. Renaming the function or one of these parameters therefore changes the expected
    // string.
    EXPECT_EQ(std::string("util_ryx2av_codec_data_parse: assertion '") + c.expression + "' failed",
              criticals[0]);
  }
}

// ---- H.264 ---------------------------------------------------------------------------

const Bytes kSc4 = {0x00, 0x00, 0x00, 0x01};
// With this form there is no zero byte in front of the slice's start code, so the reported offset
// falls on the last byte of the unit before it. That unit must still enter the record whole.
const Bytes kSc3 = {0x00, 0x00, 0x01};
const Bytes kSps = {0x67, 0x64, 0x00, 0x28, 0xAC, 0xD9, 0x40, 0x78};  // High, level 4.0
const Bytes kPps = {0x68, 0xEE, 0x3C, 0x80};
// The low five bits of the first byte give the H.264 unit type: 0x67 is 7 (SPS), 0x68 is 8 (PPS),
// 0x06 is 6 (SEI) and 0x65 is 5 (IDR slice). Only the SPS and PPS belong in the record.
const Bytes kSei = {0x06, 0x05, 0x01, 0xAA, 0x80};
const Bytes kIdr = {0x65, 0x88, 0x84, 0x00, 0x10};
// The record of one kSps and one kPps.
const Bytes kAvcRecord = cat({{0x01,         // configurationVersion
                               0x64,         // AVCProfileIndication: profile_idc of the SPS
                               0x00,         // profile_compatibility: its constraint flags
                               0x28,         // AVCLevelIndication: its level_idc
                               0xFF,         // reserved 111111, lengthSizeMinusOne 3
                               0xE1,         // reserved 111, numOfSequenceParameterSets 1
                               0x00, 0x08},  // sequenceParameterSetLength
                              kSps,
                              {0x01,         // numOfPictureParameterSets
                               0x00, 0x04},  // pictureParameterSetLength
                              kPps});

// One input with its outcome. A row that leaves code at -1 expects success and is compared by
// record; any other code expects failure with that exact message.
struct ScanCase {
  const char *name;
  Bytes input;
  Bytes record;  // empty when the parse fails
  gsize offset;  // also on failure: 0 once the checks have passed
  int code = -1;
  const char *message = "";
};

// Checks one row, and on success derives two shorter inputs from it. Each successful row thereby
// also tests the boundary at the end of the buffer, without rows of its own.
void check_scan(const ScanCase &c, bool is_h264) {
  SCOPED_TRACE(c.name);
  const Result r = parse(c.input, is_h264);
  EXPECT_EQ(c.offset, r.offset);
  if (c.code < 0) {
    EXPECT_EQ("", r.message);
    EXPECT_EQ(hex(c.record), hex(r.record));
    EXPECT_EQ(c.record.size(), r.size);
    if (c.record.empty()) {
      return;
    }
    // Cut right after the first coded unit's header byte the record is the same; one byte
    // shorter the input ends in a bare start code.
    const Bytes head(c.input.begin(), c.input.begin() + c.offset + 5);
    // The head is offset + 5 bytes long: one byte at the offset, three for 00 00 01 and one for
    // the unit's header. In the first H.264 row that is 29 + 5 = 34 bytes, so the scan must decide
    // on the header byte alone.
    const Result cut = parse(head, is_h264);
    EXPECT_EQ(hex(c.record), hex(cut.record)) << "cut after the coded unit's header byte";
    // Without the header byte the unit type is unknown, so the parse must fail although all
    // parameter sets were found. The size stays unwritten, as in other failures.
    const Result bare = parse(Bytes(head.begin(), head.end() - 1), is_h264);
    EXPECT_EQ(0, bare.code);
    EXPECT_EQ("reached end of the buffer", bare.message);
    EXPECT_TRUE(bare.returned_null);
    EXPECT_EQ(kUntouched, bare.size);
  } else {
    EXPECT_TRUE(r.returned_null);
    EXPECT_EQ(c.code, r.code);
    EXPECT_EQ(c.message, r.message);
    EXPECT_EQ(kUntouched, r.size) << "codec_data_size is left alone on failure";
  }
}

TEST(CodecDataParse, H264Scan) {
  // Unescaped this is 67 00 00 01 28, so the profile, flags and level bytes are 00 00 01. Read
  // from the escaped form, the level byte would wrongly be 03.
  const Bytes escaped_sps = {0x67, 0x00, 0x00, 0x03, 0x01, 0x28};
  // Offsets are sums of what precedes the slice. The first row has 4 + 8 for the SPS, 4 + 4 for
  // the PPS and 4 + 5 for the SEI, which makes 29. Rows that fail expect 0, because the scan
  // clears the offset once the arguments have passed. SPS length is judged after unescaping: 67 00
  // 00 03 counts as 3 bytes.
  const ScanCase cases[] = {
      {"four-byte start codes; offset is where the slice's start code begins; SEI left out",
       cat({kSc4, kSps, kSc4, kPps, kSc4, kSei, kSc4, kIdr}), kAvcRecord, 29},
      {"three-byte start codes; offset is one before the slice's 00 00 01 at 18",
       cat({kSc3, kSps, kSc3, kPps, kSc3, kIdr}), kAvcRecord, 17},
      {"bytes before the first start code are skipped",
       cat({{0xAB, 0xCD}, kSc4, kSps, kSc4, kPps, kSc4, kIdr}), kAvcRecord, 22},
      {"a non-IDR slice (type 1) also ends the scan",
       cat({kSc4, kSps, kSc4, kPps, kSc4, {0x41, 0x9A, 0x02}}), kAvcRecord, 20},
      {"a data partition (type 2) does not end the scan, nor enter the record",
       cat({kSc4, kSps, kSc4, kPps, kSc4, {0x22, 0x11, 0x22}, kSc4, kIdr}), kAvcRecord, 27},
      {"nal_ref_idc and the forbidden bit are ignored",
       cat({kSc4,
            {0x87, 0x64, 0x00, 0x28, 0xAC, 0xD9, 0x40, 0x78},
            kSc4,
            {0x08, 0xEE, 0x3C, 0x80},
            kSc4,
            {0x25, 0x88}}),
       cat({{0x01, 0x64, 0x00, 0x28, 0xFF, 0xE1, 0x00, 0x08},
            {0x87, 0x64, 0x00, 0x28, 0xAC, 0xD9, 0x40, 0x78},
            {0x01, 0x00, 0x04, 0x08, 0xEE, 0x3C, 0x80}}),
       20},
      {"profile bytes come from the unescaped SPS, the unit stays escaped",
       cat({kSc4, escaped_sps, kSc4, kPps, kSc4, kIdr}),
       cat({{0x01, 0x00, 0x00, 0x01,   // profile_idc, constraint flags, level_idc unescaped
             0xFF, 0xE1, 0x00, 0x06},  // size of the escaped unit
            escaped_sps,
            {0x01, 0x00, 0x04},
            kPps}),
       18},
      {"only the one zero of a 4-byte start code leaves a unit; a second one stays",
       cat({kSc4, kSps, {0x00, 0x00, 0x00, 0x00, 0x01}, kPps, kSc4, kIdr}),
       cat({{0x01, 0x64, 0x00, 0x28, 0xFF, 0xE1, 0x00, 0x09},
            kSps,
            {0x00},
            {0x01, 0x00, 0x04},
            kPps}),
       21},
      {"two PPS units, in scan order",
       cat({kSc4, kSps, kSc4, kPps, kSc4, {0x68, 0xCE}, kSc4, kIdr}),
       cat({{0x01, 0x64, 0x00, 0x28, 0xFF, 0xE1, 0x00, 0x08},
            kSps,
            {0x02,                                // numOfPictureParameterSets
             0x00, 0x04, 0x68, 0xEE, 0x3C, 0x80,  // first PPS
             0x00, 0x02, 0x68, 0xCE}}),           // second PPS
       26},
      {"no SPS",
       cat({kSc4, kPps, kSc4, kIdr}),
       {},
       0,
       UTIL_RYX2AV_ERROR_MISSING_SPS,
       "missing SPS"},
      {"no PPS",
       cat({kSc4, kSps, kSc4, kSei, kSc4, kIdr}),
       {},
       0,
       UTIL_RYX2AV_ERROR_MISSING_PPS,
       "missing PPS"},
      {"SPS of 4 bytes that unescapes to 3",
       cat({kSc4, {0x67, 0x00, 0x00, 0x03}, kSc4, kPps, kSc4, kIdr}),
       {},
       0,
       UTIL_RYX2AV_ERROR_SPS_TOO_SHORT,
       "SPS size 3 is too short"},
      {"SPS of its header byte alone",
       cat({kSc4, {0x67}, kSc4, kPps, kSc4, kIdr}),
       {},
       0,
       UTIL_RYX2AV_ERROR_SPS_TOO_SHORT,
       "SPS size 1 is too short"},
      {"no coded unit",
       cat({kSc4, kSps, kSc4, kPps, kSc4, kSei}),
       {},
       0,
       UTIL_RYX2AV_ERROR_MISSING_SEPARATOR_HEADER,
       "missing separator sequence in header"},
      {"no start code at all",
       {0x65, 0x88, 0x84, 0x00},
       {},
       0,
       UTIL_RYX2AV_ERROR_MISSING_SEPARATOR_HEADER,
       "missing separator sequence in header"},
      {"one byte",
       {0x00},
       {},
       0,
       UTIL_RYX2AV_ERROR_MISSING_SEPARATOR_HEADER,
       "missing separator sequence in header"},
      {"two bytes",
       {0x00, 0x00},
       {},
       0,
       UTIL_RYX2AV_ERROR_MISSING_SEPARATOR_HEADER,
       "missing separator sequence in header"},
      {"a start code in the last three bytes",
       cat({kSc4, kSps, kSc4, kPps, kSc4}),
       {},
       0,
       UTIL_RYX2AV_ERROR_FAILED,
       "reached end of the buffer"},
  };
  for (const ScanCase &c : cases) {
    check_scan(c, true);
  }
}

// Units of one kind past the seventh are left out; a record never holds more than seven.
TEST(CodecDataParse, H264KeepsSevenParameterSetsOfAKind) {
  Bytes seven_sps, eight_sps;
  Bytes expected_entries;
  // The id in the last byte makes the units distinct, so the comparison shows which one was
  // dropped and that the order was kept. That byte is never zero, so it cannot blend into the
  // start code behind it.
  for (guint8 id = 0; id < 8; id++) {
    const Bytes sps = {0x67, 0x42, 0xC0, 0x1E, static_cast<guint8>(0x80 | id)};
    eight_sps = cat({eight_sps, kSc4, sps});
    if (id < 7) {
      seven_sps = cat({seven_sps, kSc4, sps});
      expected_entries = cat({expected_entries, {0x00, 0x05}, sps});
    }
  }
  // 0xE7 is the reserved bits 0xE0 plus a count of 7. Each entry is a 16-bit length, 00 05, and
  // the five bytes of the unit.
  const Bytes record = cat({{0x01, 0x42, 0xC0, 0x1E, 0xFF, 0xE7},  // seven SPS
                            expected_entries,
                            {0x01, 0x00, 0x04},
                            kPps});
  check_scan({"seven SPS", cat({seven_sps, kSc4, kPps, kSc4, kIdr}), record, 7 * 9 + 8}, true);
  // The eighth SPS is skipped without an error: the record is the same as with seven, while the
  // offset still moves on by its 4 + 5 bytes, from 71 to 80.
  check_scan({"eight SPS", cat({eight_sps, kSc4, kPps, kSc4, kIdr}), record, 8 * 9 + 8}, true);
}

// The records' size fields hold 16 bits; a larger parameter set cannot be described.
TEST(CodecDataParse, ParameterSetSizeMustFitSixteenBits) {
  // The two sizes lie on either side of the limit: 65535 is 0xFFFF and fits the length field,
  // while 65536 would wrap to 0.
  for (gsize size : {gsize{65535}, gsize{65536}}) {
    SCOPED_TRACE(size);
    Bytes sps = {0x67, 0x64, 0x00, 0x28};
    // The filler is nonzero and not 03, so the long unit contains neither a start code nor an
    // escape and its size is exactly the one requested.
    sps.resize(size, 0x11);
    const Result r = parse(cat({kSc4, sps, kSc4, kPps, kSc4, kIdr}), true);
    if (size == 65535) {
      ASSERT_EQ(-1, r.code) << r.message;
      // Seven fixed bytes including both counts, two 2-byte length fields, the SPS and the 4-byte
      // PPS: 65550 in all. Bytes 6 and 7 are the SPS length, high byte first.
      ASSERT_EQ(7 + 4 + 65535 + 4u, r.record.size());
      EXPECT_EQ(0xFF, r.record[6]);
      EXPECT_EQ(0xFF, r.record[7]);
    } else {
      EXPECT_TRUE(r.returned_null);
      EXPECT_EQ(UTIL_RYX2AV_ERROR_FAILED, r.code);
      // Only the size is looked for in the message, so its wording may change. The offset and size
      // follow the same failure rule as in the scan tables.
      EXPECT_NE(std::string::npos, r.message.find("65536")) << r.message;
      EXPECT_EQ(0u, r.offset);
      EXPECT_EQ(kUntouched, r.size);
    }
  }
}

// ---- H.265 ---------------------------------------------------------------------------

// Main profile, level 2.1, as x265 writes it: three emulation-prevention bytes.
const Bytes kVps = {0x40, 0x01, 0x0C, 0x01, 0xFF, 0xFF, 0x01, 0x60, 0x00, 0x00, 0x03, 0x00,
                    0x90, 0x00, 0x00, 0x03, 0x00, 0x00, 0x03, 0x00, 0x3F, 0x95, 0x98, 0x09};
// A reference and not a copy: binding it reads nothing from the vector, so it does not depend on
// which of the two is initialised first.
const Bytes &kHevcSps = ryx_test::kX265Sps;
const Bytes kHevcPps = {0x44, 0x01, 0xC1, 0x72, 0xB4, 0x62, 0x40};
const Bytes kHevcSei = {0x4E, 0x01, 0x05, 0x01, 0xAA, 0x80};
// In H.265 the type is in bits 1 to 6 of the first byte, so 0x26 gives 19. The header has two
// bytes, but the type can be told from the first.
const Bytes kHevcIdr = {0x26, 0x01, 0xAF, 0x00, 0x10};  // IDR_W_RADL (19)

// The record of kVps, the SPS units and kHevcPps; format holds bytes 16 to 18.
Bytes hvcc(const std::vector<Bytes> &sps_units, const Bytes &format = {0xFD, 0xF8, 0xF8}) {
  Bytes record = {0x01,  // configurationVersion
                         // bytes 6 to 17 of the unescaped VPS: profile space, tier, profile_idc;
                         // 4 bytes of compatibility flags; 6 of constraint flags; level_idc
                  0x01, 0x60, 0x00, 0x00, 0x00, 0x90, 0x00, 0x00, 0x00, 0x00, 0x00, 0x3F, 0xF0,
                  0x00,        // reserved 1111, min_spatial_segmentation_idc 0
                  0xFC,        // reserved 111111, parallelismType 0
                  0xFD,        // reserved 111111, chromaFormat 1
                  0xF8,        // reserved 11111, bitDepthLumaMinus8 0
                  0xF8,        // reserved 11111, bitDepthChromaMinus8 0
                  0x00, 0x00,  // avgFrameRate 0
                  0x03,        // constantFrameRate 0, numTemporalLayers 0, nested 0, lengthSize 4
                  0x03,        // numOfArrays
                  0xA0, 0x00, 0x01, 0x00, 0x18};  // complete, VPS: one unit of 24 bytes
  // Overwrites the default format bytes in place, so format must hold exactly three bytes. This
  // has to happen before anything is appended only for clarity of the indexes; the positions 16 to
  // 18 are fixed.
  std::copy(format.begin(), format.end(), record.begin() + 16);
  // The first byte of an array is 0x80 for "complete" plus the unit type: 0xA0 for VPS (32), 0xA1
  // for SPS (33), 0xA2 for PPS (34). A 16-bit unit count follows.
  record = cat({record, kVps, {0xA1, 0x00, static_cast<guint8>(sps_units.size())}});
  for (const Bytes &sps : sps_units) {
    // The high length byte is fixed at 0, so this helper can describe only SPS units shorter than
    // 256 bytes.
    record = cat({record, {0x00, static_cast<guint8>(sps.size())}, sps});
  }
  return cat({record, {0xA2, 0x00, 0x01, 0x00, 0x07}, kHevcPps});
}

TEST(CodecDataParse, H265Scan) {
  const Bytes second_sps = {0x42, 0x01, 0x01, 0x22};
  // The record needs the unescaped VPS up to byte 17, but two 03 bytes drop out here and leave 15.
  // The expected message names that size and not the 17 bytes in the stream.
  const Bytes short_vps = {0x40, 0x01, 0x0C, 0x01, 0xFF, 0xFF, 0x01, 0x60, 0x00,
                           0x00, 0x03, 0x00, 0x90, 0x00, 0x00, 0x03, 0x00};  // 17, 15 unescaped
  const Bytes header = cat({kSc4, kVps, kSc4, kHevcSps, kSc4, kHevcPps, kSc4, kHevcSei});
  Bytes layered = hvcc({kHevcSps});
  // The fixed part takes bytes 0 to 22 and the VPS array head 23 to 27, so the unit itself starts
  // at 28. The profile bytes stay the same, as they come from byte 6 of the VPS onward.
  layered[28] = 0x41;  // the VPS goes in with its own header bytes
  layered[29] = 0x07;
  // Missing sets are reported in the order VPS, SPS, PPS. In the last row the H.264 bytes 0x67,
  // 0x68 and 0x65 read as types 51, 52 and 50, none of which is a parameter set or ends the scan.
  const ScanCase cases[] = {
      {"one of each, SEI left out: 93 bytes", cat({header, kSc4, kHevcIdr}), hvcc({kHevcSps}), 77},
      {"a second SPS joins the SPS array",
       cat({kSc4, kVps, kSc4, kHevcSps, kSc4, second_sps, kSc4, kHevcPps, kSc4, kHevcIdr}),
       hvcc({kHevcSps, second_sps}), 75},
      {"IDR_N_LP (20) ends the scan", cat({header, kSc4, {0x28, 0x01, 0xAF}}), hvcc({kHevcSps}),
       77},
      {"TRAIL_R (1) ends the scan", cat({header, kSc4, {0x02, 0x01, 0xD0}}), hvcc({kHevcSps}), 77},
      {"TRAIL_N (0) and CRA (21) do not",
       cat({header, kSc4, {0x00, 0x01, 0xD0}, kSc4, {0x2A, 0x01, 0xAD}, kSc4, kHevcIdr}),
       hvcc({kHevcSps}), 91},
      {"layer and temporal ids are ignored",
       cat({kSc4,
            {0x41, 0x07},
            Bytes(kVps.begin() + 2, kVps.end()),
            kSc4,
            kHevcSps,
            kSc4,
            kHevcPps,
            kSc4,
            {0x27, 0x03, 0xAF}}),
       layered, 67},
      {"a CRA is no first coded unit",
       cat({header, kSc4, {0x2A, 0x01, 0xAD}}),
       {},
       0,
       UTIL_RYX2AV_ERROR_MISSING_SEPARATOR_HEADER,
       "missing separator sequence in header"},
      {"no VPS is reported first, even with nothing else",
       cat({kSc4, kHevcIdr}),
       {},
       0,
       UTIL_RYX2AV_ERROR_MISSING_VPS,
       "missing VPS"},
      {"no SPS",
       cat({kSc4, kVps, kSc4, kHevcPps, kSc4, kHevcIdr}),
       {},
       0,
       UTIL_RYX2AV_ERROR_MISSING_SPS,
       "missing SPS"},
      {"no PPS",
       cat({kSc4, kVps, kSc4, kHevcSps, kSc4, kHevcIdr}),
       {},
       0,
       UTIL_RYX2AV_ERROR_MISSING_PPS,
       "missing PPS"},
      {"VPS of 17 bytes that unescapes to 15",
       cat({kSc4, short_vps, kSc4, kHevcSps, kSc4, kHevcPps, kSc4, kHevcIdr}),
       {},
       0,
       UTIL_RYX2AV_ERROR_VPS_TOO_SHORT,
       "VPS size 15 is too short"},
      {"an H.264 header is no H.265 header",
       cat({kSc4, kSps, kSc4, kPps, kSc4, kIdr}),
       {},
       0,
       UTIL_RYX2AV_ERROR_MISSING_SEPARATOR_HEADER,
       "missing separator sequence in header"},
  };
  // The cut in check_scan keeps just the first of the two header bytes here, so these rows also
  // require that the scan does not wait for the second.
  for (const ScanCase &c : cases) {
    check_scan(c, false);
  }
  // Fixed part and VPS array head 28, VPS 24, SPS array 3 + 2 + 24, PPS array 5 + 7: together 93.
  EXPECT_EQ(93u, hvcc({kHevcSps}).size());
}

// ---- H.265 picture format from the SPS ------------------------------------------------

TEST(CodecDataParse, H265RecordCarriesTheSpsFormat) {
  const Bytes main10_422 =
      escape_rbsp(h265_sps_rbsp({.chroma_format_idc = 2, .luma = 2, .chroma = 2}));
  // Receives a bit position. Dividing (end - 1) by 8 finds the byte with the last bit before it,
  // and the cut stops in front of that byte: with end 17, bytes 0 and 1 would remain.
  size_t end = 0;
  const Bytes rbsp_444 = h265_sps_rbsp({.chroma_format_idc = 3, .luma = 4, .chroma = 4}, &end);
  // Cut in bit_depth_chroma_minus8: chroma format and luma depth are there, and are not
  // taken on their own.
  const Bytes cut_444 = escape_rbsp(Bytes(rbsp_444.begin(), rbsp_444.begin() + (end - 1) / 8));
  const auto header = [](const Bytes &sps) {
    return cat({kSc4, kVps, kSc4, sps, kSc4, kHevcPps, kSc4, kHevcIdr});
  };
  // All bytes in front of the IDR start code's end except the SPS: 4 + 24 + 4 + 7 + 4 = 43. The
  // SPS size is added per row because escaping can lengthen it.
  const gsize before_idr = 4 + kVps.size() + 4 + kHevcPps.size() + 4;
  // Format bytes are reserved bits plus value: 0xFC | 2 is 0xFE for 4:2:2, and 0xF8 | 2 is 0xFA
  // for 10 bits. An SPS that cannot be read to its last depth is no error; the record falls back
  // to FD F8 F8.
  const ScanCase cases[] = {
      {"Main 10 4:2:2", header(main10_422), hvcc({main10_422}, {0xFE, 0xFA, 0xFA}),
       before_idr + main10_422.size()},
      {"an SPS cut before its last bit depth keeps 4:2:0 at 8 bits", header(cut_444),
       hvcc({cut_444}), before_idr + cut_444.size()},
      {"an SPS of its header alone too", header({0x42, 0x01}), hvcc({{0x42, 0x01}}),
       before_idr + 2},
      {"only the first SPS counts",
       cat({kSc4, kVps, kSc4, main10_422, kSc4, kHevcSps, kSc4, kHevcPps, kSc4, kHevcIdr}),
       hvcc({main10_422, kHevcSps}, {0xFE, 0xFA, 0xFA}),
       before_idr + main10_422.size() + 4 + kHevcSps.size()},
  };
  for (const ScanCase &c : cases) {
    check_scan(c, false);
  }
}

// ---- AV1 -----------------------------------------------------------------------------

TEST(CodecDataParseAv1, SequenceHeaderAfterTheTemporalDelimiter) {
  // A delimiter with an empty payload takes two bytes, header and size, which is why each
  // successful row expects offset 2.
  const Bytes td = {0x12, 0x00};
  Bytes payload_129(129, 0x5A);
  // Size fields carry seven bits per byte, lowest first: 81 01 is 1 + 1 * 128 = 129, so that
  // record has 1 + 2 + 129 = 132 bytes. The last row encodes 2^56 - 1, which must be refused by
  // comparison with the bytes left.
  const struct {
    const char *name;
    Bytes input;
    Bytes record;  // empty: fails with "Could not get codec data from AV1 frame"
  } cases[] = {
      {"size field 0B: 13 bytes, the frame after it left out",
       cat({td, {0x0A, 0x0B}, Bytes(11, 0x77), {0x32, 0x10}}),
       cat({{0x0A, 0x0B}, Bytes(11, 0x77)})},
      {"extension byte before the size field",
       cat({td, {0x0E, 0x00, 0x03, 0xA1, 0xA2, 0xA3}, {0x32}}),
       {0x0E, 0x00, 0x03, 0xA1, 0xA2, 0xA3}},
      {"two-byte size field 81 01: 1 + 2 + 129", cat({td, {0x0A, 0x81, 0x01}, payload_129}),
       cat({{0x0A, 0x81, 0x01}, payload_129})},
      {"eight size bytes end the field, the ninth is payload",
       cat({td, {0x0A, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80}, {0x01}}),
       {0x0A, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80}},
      {"empty payload: header and size", cat({td, {0x0A, 0x00}, {0x32}}), {0x0A, 0x00}},
      {"no size field: the unit runs to the end",
       cat({td, {0x08, 0x01, 0x02, 0x03}}),
       {0x08, 0x01, 0x02, 0x03}},
      {"no size field, header byte alone: length 1", cat({td, {0x08}}), {}},
      {"forbidden bit", cat({td, {0x8A, 0x01, 0x00}}), {}},
      {"reserved bit", cat({td, {0x0B, 0x01, 0x00}}), {}},
      {"a temporal delimiter is no sequence header", cat({td, {0x12, 0x00}}), {}},
      {"two bytes", td, {}},
      {"one byte", {0x12}, {}},
      {"no bytes", {}, {}},
      {"unit longer than the data", cat({td, {0x0A, 0x05, 0x01, 0x02}}), {}},
      {"size field cut off by the end", cat({td, {0x0A, 0x80, 0x80}}), {}},
      {"size field with nothing after the header", cat({td, {0x0A}}), {}},
      {"size larger than any buffer",
       cat({td, {0x0A, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0x00}}),
       {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const Result r = parse_av1(c.input);
    // Here an empty record marks a failing row, as all AV1 failures share one code and one
    // message.
    if (!c.record.empty()) {
      EXPECT_EQ("", r.message);
      EXPECT_EQ(hex(c.record), hex(r.record));
      EXPECT_EQ(2u, r.offset);
      EXPECT_EQ(c.record.size(), r.size);
    } else {
      EXPECT_TRUE(r.returned_null);
      EXPECT_EQ(UTIL_RYX2AV_ERROR_FAILED, r.code);
      EXPECT_EQ("Could not get codec data from AV1 frame", r.message);
      // Unlike the avcC/hvcC scan, which sets the offset to 0 before it fails, the AV1 cut writes
      // neither output unless it succeeds.
      EXPECT_EQ(kUntouched, r.offset);
      EXPECT_EQ(kUntouched, r.size);
    }
  }
}

}  // namespace
