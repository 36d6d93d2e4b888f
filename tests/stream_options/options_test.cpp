// Options strings into settings: every row of the option table from a real string, the
// media types from the capabilities, and the failures with their codes and messages.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <url-option-parser.h>

#include <random>
#include <string>
#include <vector>

#include "common/deleters.h"
#include "fixtures.h"
#include "ryx-reader.h"
#include "stream_options/options.h"
#include "support/log_capture.h"

namespace {

using ryx_test::OptionsOutcome;
using ryx_test::TempDir;

using MapPtr = ryx_reader::GObjectPtr<RyxMap>;

// Which capability map a parse gets. kAll is what Row, Failure and parse() fall back to, so a
// table row names one of these only when it needs fewer media types.
enum Caps { kAll, kNone, kJpegOnly, kJpegH265 };

// Builds a new map at each call and hands its reference to the smart pointer, so the caller must
// keep the returned MapPtr alive for as long as it uses the raw pointer from get().
MapPtr make_caps(Caps caps) {
  switch (caps) {
    case kNone:
      return MapPtr(ryx_test::capabilities({}));
    case kJpegOnly:
      return MapPtr(ryx_test::capabilities({"jpeg"}));
    case kJpegH265:
      return MapPtr(ryx_test::capabilities({"jpeg", "h265"}));
    // kAll arrives here, and so would an enumerator added without its own case: it would quietly
    // get every capability.
    default:
      return MapPtr(ryx_test::all_capabilities());
  }
}

// Fixture for the tests that parse option strings. It puts the quad channel in a known state
// before each test and keeps the key files of that test in a directory of its own.
class StreamOptions : public testing::Test {
 protected:
  // The quad channel belongs to the process, so a value left by an earlier test, such as the 4 of
  // NullErrorGivesTheSameOutcome, would otherwise still be there. With -1 the word "quad" names no
  // channel, which the "camera=quad" row of kFailures relies on.
  void SetUp() override { ryx_test::set_quad_channel(dir_, -1); }
  // Parses with a key file that no test here writes. A missing file leaves the quad channel as it
  // stands, so the value from SetUp, or one set by the test since, is what the parse sees. The map
  // needs to live only until the outcome is returned, as that holds text and numbers.
  OptionsOutcome parse(const std::string &options, Caps caps = kAll) {
    MapPtr map = make_caps(caps);
    return ryx_test::parse_options(options, map.get(), dir_.path("missing.conf"));
  }
  TempDir dir_;
};

// One successful parse: an options string and the whole settings map it must give. The map is
// compared as text, so a key too many fails a row just as a missing key or a value of another type
// does.
struct Row {
  const char *name;
  const char *options;
  const char *settings;  // util_map_to_str of the result; keys sorted
  // Comes last with a default so that the rows for full capabilities can leave it out.
  Caps caps = kAll;
};

// With every capability the default is H.264: "format" 0, and "channel" 1 without camera.
const Row kRows[] = {
    {"nothing", "", "{'channel': <uint32 1>, 'format': <uint32 0>}"},
    {"codec h265", "videocodec=h265", "{'channel': <uint32 1>, 'format': <uint32 1>}"},
    {"codec in another case", "videocodec=H265", "{'channel': <uint32 1>, 'format': <uint32 1>}"},
    {"codec av1", "videocodec=av1", "{'channel': <uint32 1>, 'format': <uint32 10>}"},
    {"codec jpeg", "videocodec=jpeg", "{'channel': <uint32 1>, 'format': <uint32 2>}"},
    {"codec h264", "videocodec=h264", "{'channel': <uint32 1>, 'format': <uint32 0>}"},
    {"camera", "camera=3", "{'channel': <uint32 3>, 'format': <uint32 0>}"},
    {"overview overrides camera", "camera=3&overview=1",
     "{'channel': <uint32 0>, 'format': <uint32 0>}"},
    {"overview false leaves camera", "camera=3&overview=0",
     "{'channel': <uint32 3>, 'format': <uint32 0>}"},
    {"empty camera is 0", "camera=", "{'channel': <uint32 0>, 'format': <uint32 0>}"},
    {"camera with plus and white space", "camera=%20+7",
     "{'channel': <uint32 7>, 'format': <uint32 0>}"},
    {"largest camera", "camera=4294967295",
     "{'channel': <uint32 4294967295>, 'format': <uint32 0>}"},
    {"color off is monochrome", "color=0",
     "{'channel': <uint32 1>, 'format': <uint32 0>, 'monochrome': <true>}"},
    {"color on", "color=1", "{'channel': <uint32 1>, 'format': <uint32 0>, 'monochrome': <false>}"},
    {"compression", "compression=30",
     "{'channel': <uint32 1>, 'compression': <uint32 30>, 'format': <uint32 0>}"},
    {"crop position and size", "croppos=10,20&cropsize=640x480",
     "{'channel': <uint32 1>, 'crop.height': <uint32 480>, 'crop.width': <uint32 640>, "
     "'crop.x': <uint32 10>, 'crop.y': <uint32 20>, 'format': <uint32 0>}"},
    {"whole fps is unsigned", "fps=30",
     "{'channel': <uint32 1>, 'format': <uint32 0>, 'framerate': <uint32 30>}"},
    {"fractional fps is double", "fps=30000/1001",
     "{'channel': <uint32 1>, 'format': <uint32 0>, 'framerate': <29.970029970029969>}"},
    {"fps over another denominator stays double", "fps=60/2",
     "{'channel': <uint32 1>, 'format': <uint32 0>, 'framerate': <30.0>}"},
    {"mirror", "mirror=yes",
     "{'channel': <uint32 1>, 'format': <uint32 0>, 'horizontal_flip': <true>}"},
    {"texts", "overlays=a%20b&palette=iron&resolution=1280x720",
     "{'channel': <uint32 1>, 'format': <uint32 0>, 'ir.palette': <'iron'>, "
     "'legacy': <'1280x720'>, 'overlays': <'a b'>}"},
    {"rotation 89", "rotation=89",
     "{'channel': <uint32 1>, 'format': <uint32 0>, 'rotation': <uint32 0>}"},
    {"rotation 90", "rotation=90",
     "{'channel': <uint32 1>, 'format': <uint32 0>, 'rotation': <uint32 90>}"},
    {"rotation 269", "rotation=269",
     "{'channel': <uint32 1>, 'format': <uint32 0>, 'rotation': <uint32 180>}"},
    {"rotation 270", "rotation=270",
     "{'channel': <uint32 1>, 'format': <uint32 0>, 'rotation': <uint32 270>}"},
    {"rotation 360", "rotation=360",
     "{'channel': <uint32 1>, 'format': <uint32 0>, 'rotation': <uint32 270>}"},
    {"square pixels", "squarepixel=1",
     "{'SAR': <'square'>, 'channel': <uint32 1>, 'format': <uint32 0>}"},
    {"automatic pixels", "squarepixel=0",
     "{'SAR': <'auto'>, 'channel': <uint32 1>, 'format': <uint32 0>}"},
    {"h264 profile", "h264profile=Main",
     "{'channel': <uint32 1>, 'format': <uint32 0>, 'h264.profile': <uint32 1>}"},
    {"h264 profile baseline", "h264profile=baseline",
     "{'channel': <uint32 1>, 'format': <uint32 0>, 'h264.profile': <uint32 0>}"},
    {"h264 profile high", "h264profile=HIGH",
     "{'channel': <uint32 1>, 'format': <uint32 0>, 'h264.profile': <uint32 2>}"},
    {"unknown h264 profile writes nothing", "h264profile=extended",
     "{'channel': <uint32 1>, 'format': <uint32 0>}"},
    {"priority quality", "videobitratepriority=quality",
     "{'channel': <uint32 1>, 'format': <uint32 0>, 'rc.prio': <uint32 1>}"},
    {"priority framerate", "videobitratepriority=FrameRate",
     "{'channel': <uint32 1>, 'format': <uint32 0>, 'rc.prio': <uint32 0>}"},
    {"any other priority is all bits", "videobitratepriority=other",
     "{'channel': <uint32 1>, 'format': <uint32 0>, 'rc.prio': <uint32 4294967295>}"},
    {"max bit rate in kbit/s", "videomaxbitrate=1000",
     "{'bitrate': <uint32 1024000>, 'channel': <uint32 1>, 'format': <uint32 0>}"},
    {"largest max bit rate that fits", "videomaxbitrate=4194303",
     "{'bitrate': <uint32 4294966272>, 'channel': <uint32 1>, 'format': <uint32 0>}"},
    {"abr max bit rate replaces max bit rate", "videomaxbitrate=1000&videoabrmaxbitrate=2000",
     "{'bitrate': <uint32 2048000>, 'channel': <uint32 1>, 'format': <uint32 0>}"},
    {"vbr clears the bit rate", "videomaxbitrate=1000&videoabrmaxbitrate=2000&videobitratemode=vbr",
     "{'bitrate': <uint32 0>, 'channel': <uint32 1>, 'format': <uint32 0>, "
     "'rc.mode': <uint32 1>}"},
    {"abr keeps the bit rate", "videoabrmaxbitrate=2000&videobitratemode=ABR",
     "{'bitrate': <uint32 2048000>, 'channel': <uint32 1>, 'format': <uint32 0>, "
     "'rc.mode': <uint32 3>}"},
    {"mbr", "videobitratemode=mbr",
     "{'channel': <uint32 1>, 'format': <uint32 0>, 'rc.mode': <uint32 2>}"},
    {"unknown bit rate mode writes nothing", "videomaxbitrate=1&videobitratemode=cbr",
     "{'bitrate': <uint32 1024>, 'channel': <uint32 1>, 'format': <uint32 0>}"},
    {"abr target and retention", "videoabrtargetbitrate=500&videoabrretentiontime=2",
     "{'abr.retention_time': <uint32 172800>, 'abr.target_bitrate': <uint32 512000>, "
     "'channel': <uint32 1>, 'format': <uint32 0>}"},
    {"longest retention that fits", "videoabrretentiontime=49710",
     "{'abr.retention_time': <uint32 4294944000>, 'channel': <uint32 1>, 'format': <uint32 0>}"},
    {"key frame interval for every codec", "videokeyframeinterval=32",
     "{'av1.gop_length': <uint32 32>, 'channel': <uint32 1>, 'format': <uint32 0>, "
     "'h264.gop_length': <uint32 32>, 'h265.gop_length': <uint32 32>}"},
    {"skip mode drop", "videoframeskipmode=drop",
     "{'channel': <uint32 1>, 'format': <uint32 0>, 'wex.skip_mode': <uint32 0>}"},
    {"skip mode empty", "videoframeskipmode=Empty",
     "{'channel': <uint32 1>, 'format': <uint32 0>, 'wex.skip_mode': <uint32 1>}"},
    {"layers on av1", "videocodec=av1&videolayers=1",
     "{'channel': <uint32 1>, 'format': <uint32 10>, 'layers': <true>}"},
    {"signed video", "videosigned=on",
     "{'channel': <uint32 1>, 'format': <uint32 0>, 'sign': <true>}"},
    {"signed h265 off", "videocodec=h265&videosigned=0",
     "{'channel': <uint32 1>, 'format': <uint32 1>, 'sign': <false>}"},
    {"zipstream modes",
     "videowchromaqpmode=on&videowfpsmode=dynamic&videowgopmode=fixed&videowmaxgoplength=300&"
     "videowstrength=10",
     "{'channel': <uint32 1>, 'format': <uint32 0>, 'wex.chroma_qp_mode': <uint32 1>, "
     "'wex.fps_mode': <uint32 1>, 'wex.gop_mode': <uint32 0>, 'wex.max_gop_length': <uint32 300>, "
     "'wex.strength': <uint32 10>}"},
    {"zipstream modes the other way", "videowchromaqpmode=OFF&videowfpsmode=fixed",
     "{'channel': <uint32 1>, 'format': <uint32 0>, 'wex.chroma_qp_mode': <uint32 0>, "
     "'wex.fps_mode': <uint32 0>}"},
    {"minimum fps with dynamic gop", "videowgopmode=dynamic&videowminfps=15/2",
     "{'channel': <uint32 1>, 'format': <uint32 0>, 'wex.gop_mode': <uint32 1>, "
     "'wex.min_fps_den': <uint32 2>, 'wex.min_fps_num': <uint32 15>}"},
    {"minimum fps without gop mode", "videowminfps=5",
     "{'channel': <uint32 1>, 'format': <uint32 0>, 'wex.min_fps_den': <uint32 1>, "
     "'wex.min_fps_num': <uint32 5>}"},
    {"no minimum fps with fixed gop", "videowgopmode=fixed&videowminfps=15/2",
     "{'channel': <uint32 1>, 'format': <uint32 0>, 'wex.gop_mode': <uint32 0>}"},
    {"zipstream profile classic", "videowprofile=classic",
     "{'channel': <uint32 1>, 'format': <uint32 0>, 'wex.profile': <uint32 0>}"},
    {"zipstream profile storage", "videowprofile=storage",
     "{'channel': <uint32 1>, 'format': <uint32 0>, 'wex.profile': <uint32 1>}"},
    {"zipstream profile networkloadbalancing", "videowprofile=NetworkLoadBalancing",
     "{'channel': <uint32 1>, 'format': <uint32 0>, 'wex.profile': <uint32 2>}"},
    {"zipstream profile live shares its number", "videowprofile=live",
     "{'channel': <uint32 1>, 'format': <uint32 0>, 'wex.profile': <uint32 2>}"},
    // Rows 15 to 32 are encoder settings, which a JPEG stream does not have.
    {"jpeg skips the encoder rows",
     "videocodec=jpeg&fps=10&videomaxbitrate=1000&h264profile=high&videokeyframeinterval=30&"
     "videowprofile=live",
     "{'channel': <uint32 1>, 'format': <uint32 2>, 'framerate': <uint32 10>}"},
    {"jpeg skip ignores a bit rate that would not fit", "videocodec=jpeg&videomaxbitrate=4194304",
     "{'channel': <uint32 1>, 'format': <uint32 2>}"},
    {"jpeg as the only capability", "videomaxbitrate=1000&rotation=180",
     "{'channel': <uint32 1>, 'format': <uint32 2>, 'rotation': <uint32 180>}", kJpegOnly},
    {"jpeg and h265 default to h265", "videomaxbitrate=1",
     "{'bitrate': <uint32 1024>, 'channel': <uint32 1>, 'format': <uint32 1>}", kJpegH265},
    {"jpeg chosen among jpeg and h265", "videocodec=jpeg&videomaxbitrate=1",
     "{'channel': <uint32 1>, 'format': <uint32 2>}", kJpegH265},
    // No "format" at all reads as JPEG.
    {"no capability writes no format", "h264profile=high&fps=5&camera=2",
     "{'channel': <uint32 2>, 'framerate': <uint32 5>}", kNone},
    // Code 3 from the parser: nothing for video, nothing applied.
    {"no video applies nothing", "video=0&camera=5&fps=10",
     "{'channel': <uint32 1>, 'format': <uint32 0>}"},
    {"no video without capabilities", "video=0&fps=10", "{'channel': <uint32 1>}", kNone},
    {"every row at once",
     "videocodec=h265&camera=2&overview=0&color=1&compression=20&croppos=0,0&cropsize=8x8&"
     "fps=25&mirror=0&overlays=x&palette=p&resolution=CIF&rotation=180&squarepixel=0&"
     "h264profile=main&videobitratepriority=quality&videomaxbitrate=1&videoabrtargetbitrate=2&"
     "videoabrmaxbitrate=3&videoabrretentiontime=1&videobitratemode=abr&"
     "videokeyframeinterval=60&videoframeskipmode=drop&videosigned=1&videowchromaqpmode=on&"
     "videowfpsmode=fixed&videowgopmode=dynamic&videowmaxgoplength=120&videowminfps=1&"
     "videowprofile=storage&videowstrength=30",
     "{'SAR': <'auto'>, 'abr.retention_time': <uint32 86400>, 'abr.target_bitrate': <uint32 "
     "2048>, 'av1.gop_length': <uint32 60>, 'bitrate': <uint32 3072>, 'channel': <uint32 2>, "
     "'compression': <uint32 20>, 'crop.height': <uint32 8>, 'crop.width': <uint32 8>, "
     "'crop.x': <uint32 0>, 'crop.y': <uint32 0>, 'format': <uint32 1>, 'framerate': <uint32 "
     "25>, 'h264.gop_length': <uint32 60>, 'h264.profile': <uint32 1>, 'h265.gop_length': "
     "<uint32 60>, 'horizontal_flip': <false>, 'ir.palette': <'p'>, 'legacy': <'CIF'>, "
     "'monochrome': <false>, 'overlays': <'x'>, 'rc.mode': <uint32 3>, 'rc.prio': <uint32 1>, "
     "'rotation': <uint32 180>, 'sign': <true>, 'wex.chroma_qp_mode': <uint32 1>, "
     "'wex.fps_mode': <uint32 0>, 'wex.gop_mode': <uint32 1>, 'wex.max_gop_length': <uint32 "
     "120>, 'wex.min_fps_den': <uint32 1>, 'wex.min_fps_num': <uint32 1>, 'wex.profile': "
     "<uint32 1>, 'wex.skip_mode': <uint32 0>, 'wex.strength': <uint32 30>}"},
};

// StreamOptions already derives from testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would add a second Test base. Each row runs as its own test
// with a fresh fixture, and so with the quad channel back at -1.
class OptionRows : public StreamOptions, public testing::WithParamInterface<Row> {};

// The expected numbers show the conversions. Bit rates are multiplied by 1024: 1000 becomes
// 1024000, and 4194303 becomes 4294966272, the largest product that fits in 32 bits. Retention is
// in days and stored in seconds: 2 * 86400 = 172800. Rotation drops to the quarter turn below: 269
// gives 180, and 360 stays at 270.
TEST_P(OptionRows, WriteTheirSettings) {
  OptionsOutcome outcome = parse(GetParam().options, GetParam().caps);
  // The "video=0" rows must succeed here too: the parser's code for no video is not a failure to
  // the caller.
  EXPECT_TRUE(outcome.ok) << outcome.message;
  EXPECT_EQ(GetParam().settings, outcome.settings);
}

// Names each test after its row, so a failing row can be read from the test name and run alone
// with a filter.
INSTANTIATE_TEST_SUITE_P(Table, OptionRows, testing::ValuesIn(kRows), [](const auto &info) {
  std::string name = info.param.name;
  for (char &c : name) {
    // GoogleTest accepts only letters, digits and underscores in a parameter name, so "max bit
    // rate in kbit/s" becomes "max_bit_rate_in_kbit_s". Names must still differ after this: two
    // rows that differ only in punctuation would clash when the tests are registered.
    if (!g_ascii_isalnum(c)) {
      c = '_';
    }
  }
  return name;
});

// One refused parse: the error code, the message, and what the map holds afterwards, since a
// failed parse does not take back its earlier writes.
struct Failure {
  const char *options;
  int code;
  const char *message;  // whole message, or its start when ending in "..."
  // Shows how far the parse got. A bad camera leaves only "format", because the format is written
  // first; a bad bit rate leaves "channel" as well, because the camera step, with its default of
  // 1, comes before the encoder settings.
  const char *settings;
  Caps caps = kAll;
};

// Both failures of the number conversion carry this code, a value out of range and text that is
// not a whole number, so only the message tells them apart. The parser's own errors use its named
// codes.
constexpr int kOutOfRange = 2;

// The product rows sit just past the limits that kRows accepts: 4194304 * 1024 is exactly 2^32 and
// would wrap to 0, and 49711 * 86400 = 4295030400 is above the 32-bit maximum of 4294967295. A
// minus sign is refused even before a zero, so the sign itself is what counts, not the value it
// would give.
const Failure kFailures[] = {
    {"camera=-1", kOutOfRange, "value out of range for option camera: -1",
     "{'format': <uint32 0>}"},
    // The conversion skips white space before the sign: a negated " -1" must not pass.
    {"camera=%20-1", kOutOfRange, "value out of range for option camera:  -1",
     "{'format': <uint32 0>}"},
    // The conversion negates modulo 2^64: this one would come out as channel 1.
    {"camera=-18446744073709551615", kOutOfRange,
     "value out of range for option camera: -18446744073709551615", "{'format': <uint32 0>}"},
    {"camera=%20-0", kOutOfRange, "value out of range for option camera:  -0",
     "{'format': <uint32 0>}"},
    {"camera=%09%0A-5", kOutOfRange, "value out of range for option camera: \t\n-5",
     "{'format': <uint32 0>}"},
    // Beyond 32 bits but within 64: would name channel 0.
    {"camera=4294967296", kOutOfRange, "value out of range for option camera: 4294967296",
     "{'format': <uint32 0>}"},
    {"camera=99999999999999999999999", kOutOfRange,
     "value out of range for option camera: 99999999999999999999999", "{'format': <uint32 0>}"},
    {"camera=12ab", kOutOfRange, "invalid non-integer value for option camera: 12ab",
     "{'format': <uint32 0>}"},
    {"camera=1%20", kOutOfRange, "invalid non-integer value for option camera: 1 ",
     "{'format': <uint32 0>}"},
    {"camera=quad", kOutOfRange, "invalid non-integer value for option camera: quad",
     "{'format': <uint32 0>}"},
    // Products that would wrap past 32 bits.
    {"videomaxbitrate=4194304", kOutOfRange,
     "value out of range for option videomaxbitrate: 4194304",
     "{'channel': <uint32 1>, 'format': <uint32 0>}"},
    {"videoabrtargetbitrate=4294967295", kOutOfRange,
     "value out of range for option videoabrtargetbitrate: 4294967295",
     "{'channel': <uint32 1>, 'format': <uint32 0>}"},
    {"videoabrmaxbitrate=5000000", kOutOfRange,
     "value out of range for option videoabrmaxbitrate: 5000000",
     "{'channel': <uint32 1>, 'format': <uint32 0>}"},
    {"videoabrretentiontime=49711", kOutOfRange,
     "value out of range for option videoabrretentiontime: 49711",
     "{'channel': <uint32 1>, 'format': <uint32 0>}"},
    // The parser's own errors pass through.
    {"videocodec=h264&videolayers=1", URL_OPTION_PARSER_ERROR_INVALID_VALUE,
     "option \"videolayers\" (value \"1\") is not valid for media type \"h264\"",
     "{'format': <uint32 0>}"},
    {"videocodec=jpeg&videosigned=1", URL_OPTION_PARSER_ERROR_INVALID_VALUE,
     "option \"videosigned\" (value \"1\") is not valid for media type \"jpeg\"",
     "{'format': <uint32 0>}"},
    {"videolayers=1", URL_OPTION_PARSER_ERROR_INVALID_VALUE,
     "option \"videolayers\" (value \"1\") is not valid for media type \"h265\"",
     "{'format': <uint32 1>}", kJpegH265},
    {"videocodec=h264", URL_OPTION_PARSER_ERROR_INVALID_VALUE,
     "unsupported codec for option \"videocodec\": \"h264\" (supported: jpeg)",
     "{'format': <uint32 2>}", kJpegOnly},
    // The message shows the media types handed to the parser, in the order read.
    {"videocodec=mpeg4", URL_OPTION_PARSER_ERROR_INVALID_VALUE,
     "unsupported codec for option \"videocodec\": \"mpeg4\" (supported: jpeg, h265, av1, h264)",
     "{'format': <uint32 0>}"},
    {"videocodec=h264", URL_OPTION_PARSER_ERROR_INVALID_VALUE,
     "unsupported codec for option \"videocodec\": \"h264\" (supported: none)", "{}", kNone},
    {"bogus=1", URL_OPTION_PARSER_ERROR_UNKNOWN_OPTION, "unknown option \"bogus\" (value \"1\")",
     "{'format': <uint32 0>}"},
    {"fps=abc", URL_OPTION_PARSER_ERROR_INVALID_VALUE, "invalid value for option \"fps\": ...",
     "{'format': <uint32 0>}"},
    {"video=0&fps", URL_OPTION_PARSER_ERROR_SYNTAX, "malformed option \"fps\": ...",
     "{'format': <uint32 0>}"},
};

// Goes through the table in a single test. The checks are EXPECTs, so one bad row does not hide
// the rows after it, and the trace adds the options string to each report.
TEST_F(StreamOptions, FailuresNameWhatWasWrong) {
  for (const auto &failure : kFailures) {
    SCOPED_TRACE(failure.options);
    OptionsOutcome outcome = parse(failure.options, failure.caps);
    EXPECT_FALSE(outcome.ok);
    // Holds for the rows that fail in the number conversion as well: they report in the parser's
    // error domain, though with a code that does not come from its named ones.
    EXPECT_EQ(URL_OPTION_PARSER_ERROR, outcome.domain);
    EXPECT_EQ(failure.code, outcome.code);
    std::string expected = failure.message;
    // A trailing "..." marks a message whose end is left open. For "fps=abc" the comparison stops
    // after "invalid value for option "fps": ", so the wording of the detail behind it may change
    // without breaking the row.
    if (expected.ends_with("...")) {
      expected.resize(expected.size() - 3);
      // If the message is shorter than the expected start, substr returns all of it and the
      // comparison fails in the normal way.
      EXPECT_EQ(expected, outcome.message.substr(0, expected.size()));
    } else {
      EXPECT_EQ(expected, outcome.message);
    }
    // What was written before the failure stays.
    EXPECT_EQ(failure.settings, outcome.settings);
  }
}

// A key file that exists but cannot be read as expected is an error, unlike a missing one, which
// parse() uses throughout.
TEST_F(StreamOptions, QuadChannelFileFailureStopsBeforeAnyWrite) {
  // "five" is not an integer, so GLib's key file reader reports an invalid value.
  std::string file = dir_.write("bad.conf", "[Common]\nquad_channel=five\n");
  MapPtr caps = make_caps(kAll);
  // The string asks for channel 1 by number and has no use for the quad channel, yet the parse
  // must fail: the file is read whatever the options say.
  OptionsOutcome outcome = ryx_test::parse_options("camera=1", caps.get(), file);
  EXPECT_FALSE(outcome.ok);
  // GLib's error comes through with its own domain and code and is not turned into a parser error.
  EXPECT_EQ(G_KEY_FILE_ERROR, outcome.domain);
  EXPECT_EQ(G_KEY_FILE_ERROR_INVALID_VALUE, outcome.code);
  // Not even "format" is there, whereas the failures in kFailures with full capabilities all leave
  // it. The key file is therefore dealt with before the first write.
  EXPECT_EQ("{}", outcome.settings);
}

// The profile supplies codec, frame rate and camera, and the options string supplies fps again.
// The string wins for fps, 30 over 25, while the codec and the camera of the profile stay.
TEST_F(StreamOptions, StreamProfilesPassThrough) {
  // Created without destroy functions because keys and values are string literals: the table only
  // borrows them, and the unref at the end frees just the table.
  GHashTable *profiles = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(profiles, const_cast<char *>("hd"),
                      const_cast<char *>("videocodec=h265&fps=25&camera=2"));
  MapPtr caps = make_caps(kAll);
  OptionsOutcome outcome =
      ryx_test::parse_options("streamprofile=hd&fps=30", caps.get(), dir_.path("x"), profiles);
  EXPECT_TRUE(outcome.ok) << outcome.message;
  EXPECT_EQ("{'channel': <uint32 2>, 'format': <uint32 1>, 'framerate': <uint32 30>}",
            outcome.settings);

  // A profile the parser refuses fails before any setting is written.
  g_hash_table_insert(profiles, const_cast<char *>("broken"), const_cast<char *>("fps"));
  // The options string is empty and names no profile, but the broken entry still makes the call
  // fail: the whole table is checked, not only the profile in use.
  outcome = ryx_test::parse_options("", caps.get(), dir_.path("x"), profiles);
  EXPECT_FALSE(outcome.ok);
  EXPECT_EQ(URL_OPTION_PARSER_ERROR_SYNTAX, outcome.code);
  // The bad profile is caught earlier than a bad option, which would have left "format" in the
  // map.
  EXPECT_EQ("{}", outcome.settings);
  g_hash_table_unref(profiles);
}

// Keys read back while the map fills come from the map, whatever put them there.
TEST_F(StreamOptions, ReadsBackWhatTheMapAlreadyHolds) {
  // Without capabilities the parse writes no "format" of its own, so the one set below is the one
  // the later rows read.
  MapPtr caps = make_caps(kNone);
  MapPtr settings(ryx_map_new());
  // Without this the stream would count as JPEG and "h264profile=high" would be skipped, as in the
  // "no capability writes no format" row.
  ryx_map_set_uint32(settings.get(), "format", RYX_FORMAT_H264);
  // 0 is the fixed mode, which makes the parse leave out the minimum frame rate. If the value were
  // not read from the map, "videowminfps=10" would write both "wex.min_fps" keys, as it does for a
  // map without a mode.
  ryx_map_set_uint32(settings.get(), "wex.gop_mode", 0);
  GError *error = nullptr;
  // Calls the parser function directly, because the helper in ryx_test always starts from a fresh
  // map and could not show what happens to values already present.
  ASSERT_TRUE(ryx_reader::stream_options::parse_options(
      settings.get(), "videowminfps=10&h264profile=high", nullptr, caps.get(),
      dir_.path("x").c_str(), &error));
  gchar *text = util_map_to_str(settings.get());
  EXPECT_STREQ(
      "{'channel': <uint32 1>, 'format': <uint32 0>, 'h264.profile': <uint32 2>, "
      "'wex.gop_mode': <uint32 0>}",
      text);
  g_free(text);
}

// Wrong arguments to the exported function are programming errors: it logs a critical message and
// returns FALSE without filling in the error. The capture has to exist before the first call so
// that it can collect those messages.
TEST_F(StreamOptions, ExportedEntryChecksItsArguments) {
  ryx_test::LogCapture log;
  MapPtr caps = make_caps(kAll);
  MapPtr settings(ryx_map_new());
  GError *error = nullptr;
  // The three calls share one error location, so it must still be NULL after each of them; a set
  // error would trip the check that the last call is there to test.
  EXPECT_FALSE(util_parse_options(nullptr, "", nullptr, caps.get(), &error));
  EXPECT_FALSE(util_parse_options(settings.get(), nullptr, nullptr, caps.get(), &error));
  EXPECT_FALSE(util_parse_options(settings.get(), "", nullptr, nullptr, &error));
  EXPECT_EQ(nullptr, error);
  GError *set = g_error_new_literal(G_IO_ERROR, 0, "earlier");
  // Everything else is valid here, so the error that is already set is the only reason to refuse.
  // It must keep its first message, as the caller still owns it and frees it below.
  EXPECT_FALSE(util_parse_options(settings.get(), "", nullptr, caps.get(), &set));
  EXPECT_STREQ("earlier", set->message);
  g_error_free(set);
  // The extra parentheses keep the commas inside the braces from being taken as separators of
  // macro arguments. The messages must come in the order of the calls, one for each.
  EXPECT_EQ((std::vector<std::string>{
                "util_parse_options: assertion 'settings != NULL' failed",
                "util_parse_options: assertion 'options != NULL' failed",
                "util_parse_options: assertion 'capabilities != NULL' failed",
                "util_parse_options: assertion 'error == NULL || *error == NULL' failed",
            }),
            log.at(G_LOG_LEVEL_CRITICAL));
  EXPECT_EQ(0u, ryx_map_size(settings.get()));
}

// Without an error location the outcome is the same; only the message is not handed out.
TEST_F(StreamOptions, NullErrorGivesTheSameOutcome) {
  // Makes "camera=quad" valid. The missing key file below does not reset it, so 4 is still in
  // force for each case.
  ryx_test::set_quad_channel(dir_, 4);
  MapPtr caps = make_caps(kAll);
  const std::string missing = dir_.path("missing.conf");
  // Two successes and two failures. "video=0" is the delicate one: the parser reports it as an
  // error with code 3, which must still be recognized as success when there is no error to look
  // at. "camera=-1" fails in the number conversion and "fps=x" in the parser.
  struct {
    const char *options;
    gboolean ok;
  } cases[] = {{"camera=quad", TRUE}, {"video=0", TRUE}, {"camera=-1", FALSE}, {"fps=x", FALSE}};
  for (const auto &c : cases) {
    // A map for each case, so that nothing written by one can influence the next.
    MapPtr settings(ryx_map_new());
    EXPECT_EQ(c.ok, ryx_reader::stream_options::parse_options(settings.get(), c.options, nullptr,
                                                              caps.get(), missing.c_str(), nullptr))
        << c.options;
  }
}

// A client's string mutated byte by byte, through the camera option and every row: a
// result or an error every time, and nothing for GLib to complain about (a row reading a
// value of another type, an error set over another).
TEST_F(StreamOptions, MutatedStringsGiveAResultOrAnError) {
  const std::string quad_file = dir_.write("quad.conf", "[Common]\nquad_channel=5\n");
  // Between them the strings reach the quad words, the number with white space and a plus, and the
  // h265, av1 and jpeg paths. 4194303 and 49710 are the largest values that fit, so one added
  // digit pushes them over. 9999999 would not fit either, but a jpeg stream skips that row.
  const std::vector<std::string> valid = {
      "videocodec=h265&camera=quad&overview=0&color=1&compression=20&croppos=0,0&"
      "cropsize=8x8&fps=30000/1001&rotation=180&squarepixel=0&h264profile=main&"
      "videobitratepriority=quality&videomaxbitrate=4194303&videobitratemode=vbr&"
      "videosigned=1&videowgopmode=dynamic&videowminfps=15/2&videowprofile=live",
      "videocodec=av1&camera=%20+12&videolayers=yes&videoabrretentiontime=49710&"
      "videoabrtargetbitrate=100&videokeyframeinterval=60&videoframeskipmode=empty",
      "camera=all&videocodec=jpeg&videomaxbitrate=9999999&resolution=CIF&video=1",
  };
  // The fixed seed gives the same strings on every run, so a failure can be repeated. The numbers
  // are taken with % and not through a distribution, whose results differ between standard
  // libraries.
  std::mt19937 random(20261222);
  MapPtr caps = make_caps(kAll);
  ryx_test::LogCapture log;
  // GLib reports misuse of its values and errors in its own domains.
  std::vector<std::string> glib_messages;
  // Captures nothing, so that it converts to the plain function pointer GLib wants; the list to
  // fill arrives through the user data. The domain is not NULL because the handlers are installed
  // for named domains only.
  auto record = [](const gchar *domain, GLogLevelFlags, const gchar *message, gpointer out) {
    static_cast<std::vector<std::string> *>(out)->push_back(std::string(domain) + ": " + message);
  };
  const char *const glib_domains[] = {"GLib", "GLib-GObject"};
  std::vector<guint> handlers;
  for (const char *domain : glib_domains) {
    // The ids are kept in the order of glib_domains, since removing a handler takes both its
    // domain and its id.
    handlers.push_back(g_log_set_handler(domain, G_LOG_LEVEL_MASK, record, &glib_messages));
  }
  int accepted = 0;
  // Ends at the first round that fails, so the report shows one offending string and not
  // thousands.
  for (int round = 0; round < 3000 && !HasFailure(); round++) {
    std::string input = valid[random() % valid.size()];
    int edits = 1 + static_cast<int>(random() % 2);
    for (int i = 0; i < edits; i++) {
      // The size cannot be 0 here: two edits remove at most six characters, far fewer than the
      // shortest string has.
      size_t at = random() % input.size();
      switch (random() % 3) {
        case 0:
          // Can be any byte, including 0 and bytes that are not valid UTF-8.
          input[at] = static_cast<char>(random() % 256);
          break;
        case 1:
          // Near the end erase takes only what is left, so the count needs no check.
          input.erase(at, 1 + random() % 3);
          break;
        default:
          // One of seven characters that matter to the parsing: a sign, a digit, a space, the
          // percent escape, the two separators and a letter. The modulo must match the length of
          // the literal, or its terminator could be picked or characters left out.
          input.insert(at, 1, "-0 %&=x"[random() % 7]);
      }
    }
    // PrintToString escapes control and other unprintable bytes, which keeps the string readable
    // in a report.
    SCOPED_TRACE(testing::PrintToString(input));
    OptionsOutcome outcome = ryx_test::parse_options(input, caps.get(), quad_file);
    if (outcome.has_error) {
      // The key file is valid, so an error from GLib's key file reader would be wrong here;
      // whatever the mutation, the refusal has to come in the parser's domain.
      EXPECT_EQ(URL_OPTION_PARSER_ERROR, outcome.domain);
      EXPECT_FALSE(outcome.message.empty());
    }
    accepted += outcome.ok;
  }
  // The handlers write to a local vector, so they must be gone before the test returns.
  for (size_t i = 0; i < handlers.size(); i++) {
    g_log_remove_handler(glib_domains[i], handlers[i]);
  }
  // The streamed text is evaluated only when the check fails, so front() is never called on an
  // empty list.
  EXPECT_TRUE(log.messages().empty()) << log.messages().front().message;
  EXPECT_EQ(std::vector<std::string>{}, glib_messages);
  // Guards the test itself: if nearly all strings were accepted or nearly all refused, one of the
  // two paths would hardly be exercised. A loop that stopped early can miss the lower bound too,
  // which then only follows from the first failure.
  EXPECT_GT(accepted, 100);
  EXPECT_LT(accepted, 2900);
}

}  // namespace
