// Any byte string is safe input: a result or an error, never a crash or a read past the
// string. Each input also runs from an exact heap copy without a trailing NUL.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "parse_helpers.h"

namespace {

using ryx_test::ContextPtr;
using ryx_test::ParseResult;

using namespace std::string_literals;

// A context as the reader sets it up: profiles, media types and callback options.
ContextPtr reader_like_context() {
  ContextPtr context = ryx_test::new_context();
  GHashTable *profiles = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(profiles, const_cast<char *>("hd"),
                      const_cast<char *>("resolution=1280x720&fps=30000/1001"));
  g_hash_table_insert(profiles, const_cast<char *>("x%"), const_cast<char *>("?&mirror=on&"));
  EXPECT_TRUE(url_option_parser_set_stream_profiles(context.get(), profiles, nullptr));
  g_hash_table_unref(profiles);
  const char *const types[] = {"jpeg", "h265", "av1", "h264", nullptr};
  EXPECT_TRUE(
      url_option_parser_set_supported_video_media_types(context.get(), "h264", types, nullptr));
  EXPECT_TRUE(
      url_option_parser_add_option(context.get(), "av1", "videolayers", parse_bool, nullptr));
  EXPECT_TRUE(
      url_option_parser_add_option(context.get(), "h264", "videosigned", parse_bool, nullptr));
  return context;
}

// Exactly one of a table and an error, and the error in the parser's domain.
void expect_result_or_error(const ParseResult &result, const std::string &input) {
  SCOPED_TRACE(testing::PrintToString(input));
  EXPECT_EQ(result.ok, result.table_set);
  EXPECT_NE(result.ok, result.has_error);
  if (result.has_error) {
    EXPECT_EQ(URL_OPTION_PARSER_ERROR, result.domain);
    EXPECT_FALSE(result.message.empty());
  }
}

// count distinct unknown options, then tail: every pair must be checked against the others
// without a scan per pair.
std::string many_pairs(int count, const std::string &tail) {
  std::string text;
  for (int i = 0; i < count; i++) {
    text += (i > 0 ? "&o" : "o") + std::to_string(i) + "=1";
  }
  return text + tail;
}

// Inputs that end where a careless parser reads on: in an escape, after a separator, in
// the middle of a UTF-8 sequence or a number, or around NUL bytes.
const std::vector<std::string> kHostile = {
    ""s,
    "?"s,
    "??"s,
    "&"s,
    "="s,
    "=="s,
    "%"s,
    "%%"s,
    "%4"s,
    "fps=%"s,
    "fps=%2"s,
    "fps=2%"s,
    "overlays=%C3"s,
    "overlays=%E2%9C"s,
    "overlays=\xE2\x9C"s,
    "overlays=\xF0\x9F\x98"s,
    "overlays=\xFF\xFE"s,
    "\xC0\x80=1"s,
    "a"s,
    "a="s,
    "=a"s,
    "&&&&&&"s,
    "fps=1/"s,
    "fps=/"s,
    "fps=/1"s,
    "fps=99999999999999999999/1"s,
    "croppos=,"s,
    "croppos=x"s,
    "croppos=1,"s,
    "croppos=,1"s,
    "rotation=4294967295"s,
    "rotation=18446744073709551616"s,
    "videocodec="s,
    "streamprofile="s,
    "streamprofile=hd&streamprofile=hd"s,
    "streamprofile=x%25"s,
    "videosigned="s,
    "videolayers=1"s,
    "video=0&video=0"s,
    "mirror=1\0"s,
    "\0"s,
    "\0fps=1"s,
    "fps=1&\0=\0"s,
    "overlays=%00"s,
    std::string(4096, '%'),
    std::string(4096, '&'),
    std::string(4096, '='),
    "overlays=" + std::string(100000, 'a'),
    "fps=" + std::string(10000, '9'),
    many_pairs(50000, ""),
    many_pairs(50000, "&o0=again"),
};

TEST(HostileInput, TableGivesResultOrError) {
  ContextPtr context = reader_like_context();
  for (const auto &input : kHostile) {
    expect_result_or_error(ryx_test::parse(context.get(), input, /*exact_copy=*/true), input);
    if (input.find('\0') == std::string::npos) {
      expect_result_or_error(ryx_test::parse(context.get(), input), input);
    }
  }
}

// Random strings from the grammar's own pieces, and byte-level mutations of valid strings.
TEST(HostileInput, RandomAndMutatedStrings) {
  const std::vector<std::string> pieces = {
      "fps",  "=",           "&",           "?",        "%",          "%2",
      "%41",  "%00",         "%ff",         "/",        ",",          "x",
      "0",    "1",           "30000",       "1001",     "-1",         " ",
      "\xC3", "\xA9",        "\xFF",        "\0"s,      "videocodec", "h265",
      "JPEG", "av1",         "mirror",      "video",    "croppos",    "streamprofile",
      "hd",   "videosigned", "videolayers", "overlays", "4294967296", "compression",
      "101",
  };
  const std::vector<std::string> valid = {
      "videocodec=h265&fps=30000/1001&croppos=10,20&mirror=1",
      "?streamprofile=hd&videocodec=av1&videolayers=yes&overlays=a%20b",
      "videosigned=1&cropsize=1280x720&compression=30&video=1",
  };
  std::mt19937 random(20251222);
  ContextPtr context = reader_like_context();
  int accepted = 0;
  for (int round = 0; round < 4000; round++) {
    std::string input;
    if (round % 2 == 0) {
      int count = static_cast<int>(random() % 12);
      for (int i = 0; i < count; i++) {
        input += pieces[random() % pieces.size()];
      }
    } else {
      input = valid[random() % valid.size()];
      int edits = 1 + static_cast<int>(random() % 4);
      for (int i = 0; i < edits && !input.empty(); i++) {
        size_t at = random() % input.size();
        switch (random() % 3) {
          case 0:
            input[at] = static_cast<char>(random() % 256);
            break;
          case 1:
            input.erase(at, 1 + random() % 3);
            break;
          default:
            input.insert(at, 1, static_cast<char>(random() % 256));
        }
      }
    }
    ParseResult result = ryx_test::parse(context.get(), input, /*exact_copy=*/true);
    expect_result_or_error(result, input);
    accepted += result.ok;
    if (testing::Test::HasFailure()) {
      break;
    }
  }
  // Both outcomes are exercised, not only the error paths.
  EXPECT_GT(accepted, 100);
  EXPECT_LT(accepted, 3900);
}

}  // namespace
