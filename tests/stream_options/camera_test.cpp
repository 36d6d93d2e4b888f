// The camera option: channel numbers, the quad channel by name, and the callback's own
// failures when the parser hands it too little.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/deleters.h"
#include "fixtures.h"
#include "ryx-reader.h"
#include "stream_options/options.h"
#include "support/log_capture.h"

namespace {

using ryx_reader::stream_options::parse_camera;
using ryx_test::TempDir;

TEST(Camera, QuadAndAllSelectTheQuadChannelFromTheKeyFile) {
  TempDir dir;
  std::string file = dir.write("image-upload.conf", "[Common]\nquad_channel=5\n");
  RyxMap *caps = ryx_test::all_capabilities();
  for (const char *word : {"quad", "all"}) {
    auto outcome = ryx_test::parse_options(std::string("camera=") + word, caps, file);
    EXPECT_TRUE(outcome.ok) << outcome.message;
    EXPECT_EQ("{'channel': <uint32 5>, 'format': <uint32 0>}", outcome.settings);
  }
  // The names are case-sensitive.
  auto outcome = ryx_test::parse_options("camera=Quad", caps, file);
  EXPECT_EQ(2, outcome.code);
  EXPECT_EQ("invalid non-integer value for option camera: Quad", outcome.message);

  // The file is read again at every parse.
  dir.write("image-upload.conf", "[Common]\nquad_channel=6\n");
  EXPECT_EQ("{'channel': <uint32 6>, 'format': <uint32 0>}",
            ryx_test::parse_options("camera=all", caps, file).settings);
  // -1 in the file means none.
  dir.write("image-upload.conf", "[Common]\nquad_channel=-1\n");
  outcome = ryx_test::parse_options("camera=quad", caps, file);
  EXPECT_EQ(2, outcome.code);
  EXPECT_EQ("invalid non-integer value for option camera: quad", outcome.message);
  g_object_unref(caps);
}

// The parser always hands the callback a context and a name; the callback still reports
// when it does not get them, or gets them outside a parse.
TEST(Camera, CallbackFailuresWithoutAParse) {
  ryx_reader::GObjectPtr<UrlOptionParserContext> context(url_option_parser_context_new(nullptr));
  struct {
    UrlOptionParserContext *context;
    const char *name;
    const char *message;
  } cases[] = {
      {nullptr, "camera", "no context provided to parse_camera for option camera"},
      {context.get(), nullptr, "no option name provided to parse_camera"},
      {context.get(), "camera",
       "Failed to obtain raw values from url option parser: no options string has been parsed "
       "yet"},
  };
  for (const auto &c : cases) {
    GError *error = nullptr;
    EXPECT_FALSE(parse_camera(c.context, c.name, &error));
    ASSERT_NE(nullptr, error);
    EXPECT_EQ(URL_OPTION_PARSER_ERROR, error->domain);
    EXPECT_EQ(0, error->code);
    EXPECT_STREQ(c.message, error->message);
    g_error_free(error);
  }
  // After a parse the raw values are there, but no table to store into.
  GHashTable *table = nullptr;
  ASSERT_TRUE(url_option_parser_parse(context.get(), "fps=1", &table, nullptr));
  g_hash_table_unref(table);
  GError *error = nullptr;
  EXPECT_FALSE(parse_camera(context.get(), "fps", &error));
  ASSERT_NE(nullptr, error);
  EXPECT_EQ(0, error->code);
  EXPECT_STREQ("Failed to obtain parsed values from url option parser: no parse is running",
               error->message);
  g_error_free(error);
}

TEST(Camera, RefusesAnErrorThatIsAlreadySet) {
  ryx_test::LogCapture log;
  GError *error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "earlier");
  GError *const earlier = error;
  EXPECT_FALSE(parse_camera(nullptr, "camera", &error));
  EXPECT_EQ(earlier, error);
  EXPECT_STREQ("earlier", error->message);
  g_error_free(error);
  EXPECT_EQ(std::vector<std::string>{"parse_camera: assertion '*error == NULL' failed"},
            log.at(G_LOG_LEVEL_CRITICAL));
}

// Called from inside a parse for an option the string does not give.
gboolean camera_for_absent_option(UrlOptionParserContext *context, const gchar *, GError **error) {
  return parse_camera(context, "camera", error);
}

TEST(Camera, NoValueForTheOption) {
  ryx_reader::GObjectPtr<UrlOptionParserContext> context(url_option_parser_context_new(nullptr));
  ASSERT_TRUE(url_option_parser_add_option(context.get(), "h264", "other", camera_for_absent_option,
                                           nullptr));
  GHashTable *table = nullptr;
  GError *error = nullptr;
  EXPECT_FALSE(url_option_parser_parse(context.get(), "other=1", &table, &error));
  ASSERT_NE(nullptr, error);
  EXPECT_EQ(URL_OPTION_PARSER_ERROR, error->domain);
  EXPECT_EQ(1, error->code);
  EXPECT_STREQ("no value found for option camera", error->message);
  g_error_free(error);
}

}  // namespace
