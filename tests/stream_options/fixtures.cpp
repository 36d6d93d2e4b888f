// fixtures.cpp: capability maps, the quad channel set through a key file, and a parse whose
// settings come back as text.
#include "fixtures.h"

#include "ryx-reader.h"
#include "stream_options/options.h"

namespace ryx_test {

// Hands the caller a new map to release: camera_test.cpp unrefs it by hand, options_test.cpp wraps
// it in a GObjectPtr. An empty list gives an empty map.
RyxMap *capabilities(std::initializer_list<const char *> types) {
  RyxMap *map = ryx_map_new();
  for (const char *type : types) {
    gchar *key = g_strconcat("stream.", type, nullptr);
    ryx_map_set_boolean(map, key, TRUE);
    g_free(key);
  }
  return map;
}

// Returns void because gtest's ASSERT macros need it. A failed assertion leaves this helper early,
// but the calling test goes on.
void set_quad_channel(const TempDir &dir, int channel) {
  std::string file =
      dir.write("quad-reset.conf", "[Common]\nquad_channel=" + std::to_string(channel) + "\n");
  GError *error = nullptr;
  ASSERT_TRUE(quad_config_setup(file.c_str(), &error));
  ASSERT_EQ(channel, quad_config_get_quad_channel());
}

OptionsOutcome parse_options(const std::string &options, RyxMap *capabilities,
                             const std::string &quad_file, GHashTable *stream_profiles) {
  OptionsOutcome outcome;
  RyxMap *settings = ryx_map_new();
  GError *error = nullptr;
  outcome.ok = ryx_reader::stream_options::parse_options(settings, options.c_str(), stream_profiles,
                                                         capabilities, quad_file.c_str(), &error);
  // The text is taken on failure as well as success, so a test can see what was written before an
  // error stopped the parse.
  gchar *text = util_map_to_str(settings);
  outcome.settings = text;
  g_free(text);
  g_object_unref(settings);
  if (error != nullptr) {
    outcome.has_error = true;
    outcome.domain = error->domain;
    outcome.code = error->code;
    outcome.message = error->message;
    g_error_free(error);
  }
  // Exactly one of success and an error must come back; neither or both fails here.
  EXPECT_NE(outcome.ok, outcome.has_error) << options << ": " << outcome.message;
  return outcome;
}

}  // namespace ryx_test
