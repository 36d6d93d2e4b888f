// libFuzzer harness: util_parse_options on any string, with any subset of the codec
// capabilities and stream profiles, one of them from the input.
//
// Input: u8 flags (bits 0-3: stream.jpeg, .h265, .av1, .h264 capabilities; bit 4: stream
// profiles; bit 5: the profile "f" is the input up to its first 0xFF byte), then the
// options string (up to a NUL).
#include <glib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ryx-reader.h"

namespace {

void quiet(const gchar *, GLogLevelFlags, const gchar *, gpointer) {}

struct Outcome {
  gboolean ok;
  std::string settings;
};

Outcome parse(const char *options, GHashTable *profiles, RyxMap *caps, GError **error) {
  RyxMap *settings = ryx_map_new();
  Outcome outcome;
  outcome.ok = util_parse_options(settings, options, profiles, caps, error);
  gchar *text = util_map_to_str(settings);
  outcome.settings = text;
  g_free(text);
  g_object_unref(settings);
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  g_log_set_always_fatal(static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_ERROR));
  g_log_set_default_handler(quiet, nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) {
    return 0;
  }
  const uint8_t flags = data[0];
  data++;
  size--;
  RyxMap *caps = ryx_map_new();
  static const char *const kCaps[] = {"stream.jpeg", "stream.h265", "stream.av1", "stream.h264"};
  for (int i = 0; i < 4; i++) {
    if (flags & (1 << i)) {
      ryx_map_set_boolean(caps, kCaps[i], TRUE);
    }
  }
  GHashTable *profiles = nullptr;
  std::string profile_f;
  if (flags & 0x30) {
    profiles = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
    g_hash_table_replace(profiles, g_strdup("hd"),
                         g_strdup("resolution=1280x720&fps=30000/1001&videocodec=h264"));
    g_hash_table_replace(profiles, g_strdup("low"), g_strdup("videocodec=jpeg&compression=50"));
    g_hash_table_replace(profiles, g_strdup("x%"), g_strdup("?&mirror=on&"));
    if (flags & 0x20) {
      const auto *end = static_cast<const uint8_t *>(memchr(data, 0xFF, size));
      size_t n = end != nullptr ? static_cast<size_t>(end - data) : size;
      profile_f.assign(reinterpret_cast<const char *>(data),
                       strnlen(reinterpret_cast<const char *>(data), n));
      g_hash_table_replace(profiles, g_strdup("f"), g_strdup(profile_f.c_str()));
      data += n;
      size -= n;
      if (size > 0) {
        data++;
        size--;
      }
    }
  }
  // A C string in a block of exactly its size and the NUL.
  auto *options = static_cast<char *>(malloc(size + 1));
  memcpy(options, data, size);
  options[size] = '\0';

  GError *error = nullptr;
  Outcome with_error = parse(options, profiles, caps, &error);
  if (with_error.ok == (error != nullptr)) {
    abort();
  }
  if (error != nullptr && (error->message == nullptr || error->message[0] == '\0')) {
    abort();
  }
  g_clear_error(&error);
  // The outcome must not depend on whether the caller asks for the error.
  Outcome without_error = parse(options, profiles, caps, nullptr);
  if (without_error.ok != with_error.ok || without_error.settings != with_error.settings) {
    abort();
  }
  free(options);
  if (profiles != nullptr) {
    g_hash_table_unref(profiles);
  }
  g_object_unref(caps);
  return 0;
}
