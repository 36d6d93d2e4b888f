// fixtures.h: capability maps, the quad channel set through a key file, and a parse whose
// settings come back as text.
#ifndef RYX_TEST_STREAM_OPTIONS_FIXTURES_H
#define RYX_TEST_STREAM_OPTIONS_FIXTURES_H

#include <glib.h>
#include <gtest/gtest.h>
#include <ryx.h>

#include <initializer_list>
#include <string>

#include "support/temp_dir.h"

namespace ryx_test {

// A capability map with "stream.<type>" TRUE for each type given.
RyxMap *capabilities(std::initializer_list<const char *> types);
inline RyxMap *all_capabilities() {
  return capabilities({"jpeg", "h265", "av1", "h264"});
}

// Sets the process-wide quad channel through a key file (-1 for none).
void set_quad_channel(const TempDir &dir, int channel);

struct OptionsOutcome {
  bool ok = false;
  std::string settings;  // util_map_to_str of the settings afterwards
  bool has_error = false;
  GQuark domain = 0;
  int code = -1;
  std::string message;
};

// Parses options into a fresh settings map, with the quad channel from quad_file.
OptionsOutcome parse_options(const std::string &options, RyxMap *capabilities,
                             const std::string &quad_file, GHashTable *stream_profiles = nullptr);

}  // namespace ryx_test

#endif  // RYX_TEST_STREAM_OPTIONS_FIXTURES_H
