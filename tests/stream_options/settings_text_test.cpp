// The settings text: a settings map as GVariant prints it.
#include <gtest/gtest.h>
#include <ryx.h>

#include <string>
#include <vector>

#include "ryx-reader.h"
#include "support/log_capture.h"

namespace {

// Pins the exact text util_map_to_str() gives for an empty map, for a map with four value types,
// and for a null map, freeing each returned string with g_free().
TEST(SettingsText, PrintsEveryType) {
  RyxMap *map = ryx_map_new();
  gchar *empty = util_map_to_str(map);
  EXPECT_STREQ("{}", empty);
  g_free(empty);
  ryx_map_set_uint32(map, "channel", 1);
  ryx_map_set_boolean(map, "sign", TRUE);
  ryx_map_set_double(map, "framerate", 25.0);
  ryx_map_set_string(map, "overlays", "it's");
  gchar *text = util_map_to_str(map);
  // Keys are expected in alphabetical order, although "sign" was set second; the apostrophe in the
  // value makes GVariant print it in double quotes.
  EXPECT_STREQ(
      "{'channel': <uint32 1>, 'framerate': <25.0>, 'overlays': <\"it's\">, 'sign': <true>}", text);
  g_free(text);
  g_object_unref(map);
}

TEST(SettingsText, NullMap) {
  ryx_test::LogCapture log;
  EXPECT_EQ(nullptr, util_map_to_str(nullptr));
  EXPECT_EQ(std::vector<std::string>{"util_map_to_str: assertion 'map != NULL' failed"},
            log.at(G_LOG_LEVEL_CRITICAL));
}

}  // namespace
