// libFuzzer harness: the URL option parser stand-in on any bytes, parsed from a block of
// exactly their size without a trailing NUL, in a context set up as the reader sets it
// up, with stream profiles that may come from the input too.
//
// Input: u8 flags (bit 0: parse with a NUL instead of by length; bit 1: profiles from the
// input: name 0xFF value 0xFF pairs up to a 0xFE byte; bit 2: no "jpeg" and "av1" media
// types, default "h265"), then the options.
#include <glib.h>
#include <url-option-parser.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void quiet(const gchar *, GLogLevelFlags, const gchar *, gpointer) {}

// Reads every value back, as a caller of the table does.
void describe(GHashTable *table) {
  GHashTableIter iter;
  gpointer key, value;
  g_hash_table_iter_init(&iter, table);
  while (g_hash_table_iter_next(&iter, &key, &value)) {
    gchar *text = g_strdup_value_contents(static_cast<const GValue *>(value));
    g_free(text);
  }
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
  GError *error = nullptr;
  UrlOptionParserContext *context = url_option_parser_context_new(&error);
  if (context == nullptr) {
    abort();
  }
  GHashTable *profiles = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
  g_hash_table_replace(profiles, g_strdup("hd"), g_strdup("resolution=1280x720&fps=30000/1001"));
  g_hash_table_replace(profiles, g_strdup("x%"), g_strdup("?&mirror=on&"));
  if (flags & 0x02) {
    const auto *end = static_cast<const uint8_t *>(memchr(data, 0xFE, size));
    size_t n = end != nullptr ? static_cast<size_t>(end - data) : size;
    std::string spec(reinterpret_cast<const char *>(data), n);
    gchar **parts = g_strsplit(spec.c_str(), "\xff", -1);
    for (gchar **p = parts; p[0] != nullptr && p[1] != nullptr; p += 2) {
      g_hash_table_replace(profiles, g_strdup(p[0]), g_strdup(p[1]));
    }
    g_strfreev(parts);
    data += n;
    size -= n;
    if (size > 0) {
      data++;
      size--;
    }
  }
  gboolean profiles_ok = url_option_parser_set_stream_profiles(context, profiles, &error);
  if (profiles_ok == (error != nullptr)) {
    abort();
  }
  g_clear_error(&error);
  g_hash_table_unref(profiles);
  static const char *const kAll[] = {"jpeg", "h265", "av1", "h264", nullptr};
  static const char *const kSome[] = {"h265", "h264", nullptr};
  if (!url_option_parser_set_supported_video_media_types(context, (flags & 0x04) ? "h265" : "h264",
                                                         (flags & 0x04) ? kSome : kAll, nullptr) ||
      !url_option_parser_add_option(context, "av1", "videolayers", parse_bool, nullptr) ||
      !url_option_parser_add_option(context, "h264", "videosigned", parse_bool, nullptr) ||
      !url_option_parser_add_option(context, "h265", "videosigned", parse_bool, nullptr)) {
    abort();
  }

  // By length: exactly the bytes, so a read past them is an ASan report.
  auto *text = static_cast<char *>(malloc((flags & 0x01) ? size + 1 : size + (size == 0)));
  memcpy(text, data, size);
  if (flags & 0x01) {
    text[size] = '\0';
  }
  GHashTable *parsed = nullptr;
  gboolean ok = (flags & 0x01) ? url_option_parser_parse(context, text, &parsed, &error)
                               : url_option_parser_parse_len(
                                     context, text, static_cast<gssize>(size), &parsed, &error);
  // Exactly one of a table and an error.
  if (ok != (parsed != nullptr) || ok == (error != nullptr)) {
    abort();
  }
  if (error != nullptr && (error->domain != URL_OPTION_PARSER_ERROR || error->message == nullptr ||
                           error->message[0] == '\0')) {
    abort();
  }
  g_clear_error(&error);
  if (parsed != nullptr) {
    describe(parsed);
  }
  // Without a NUL inside, reading by length and reading to the NUL are the same parse.
  if (memchr(data, 0, size) == nullptr) {
    auto *terminated = static_cast<char *>(g_malloc(size + 1));
    memcpy(terminated, data, size);
    terminated[size] = '\0';
    GHashTable *again = nullptr;
    gboolean ok_again = (flags & 0x01)
                            ? url_option_parser_parse_len(
                                  context, terminated, static_cast<gssize>(size), &again, nullptr)
                            : url_option_parser_parse(context, terminated, &again, nullptr);
    if (ok_again != ok || (ok && g_hash_table_size(again) != g_hash_table_size(parsed))) {
      abort();
    }
    if (again != nullptr) {
      g_hash_table_unref(again);
    }
    g_free(terminated);
  }
  if (parsed != nullptr) {
    g_hash_table_unref(parsed);
  }
  GHashTable *raw = url_option_parser_get_raw_values(context, &error);
  g_clear_error(&error);
  (void)raw;
  free(text);
  g_object_unref(context);
  return 0;
}
