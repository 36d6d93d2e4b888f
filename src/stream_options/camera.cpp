// camera.cpp: the "camera" option, a channel number or the quad channel by name.
#include <cctype>
#include <cerrno>

#include "common/precondition.h"
#include "ryx-reader.h"
#include "stream_options/options.h"

namespace ryx_reader::stream_options {

namespace {

const char *or_null(const char *text) {
  return text != nullptr ? text : "(null)";
}

// Errors from the parser's own calls come with its message, or at least a note that none
// came.
const char *message_of(const GError *error) {
  return error != nullptr ? error->message : "no error reported";
}

}  // namespace

gboolean parse_camera(UrlOptionParserContext *context, const gchar *option_name, GError **error) {
  // Checked first: setting an error over an existing one would only warn and drop it. A
  // caller that wants no error may pass NULL.
  if (error != nullptr) {
    RYX_RETURN_VAL_IF_FAIL(*error == NULL, FALSE);
  }
  if (context == nullptr) {
    g_set_error(error, URL_OPTION_PARSER_ERROR, 0,
                "no context provided to parse_camera for option %s", or_null(option_name));
    return FALSE;
  }
  if (option_name == nullptr) {
    g_set_error_literal(error, URL_OPTION_PARSER_ERROR, 0,
                        "no option name provided to parse_camera");
    return FALSE;
  }

  g_autoptr(GError) local = nullptr;
  GHashTable *raw_values = url_option_parser_get_raw_values(context, &local);
  if (raw_values == nullptr) {
    g_set_error(error, URL_OPTION_PARSER_ERROR, 0,
                "Failed to obtain raw values from url option parser: %s", message_of(local));
    return FALSE;
  }
  GHashTable *parsed_values = url_option_parser_get_parsed_values(context, &local);
  if (parsed_values == nullptr) {
    g_set_error(error, URL_OPTION_PARSER_ERROR, 0,
                "Failed to obtain parsed values from url option parser: %s", message_of(local));
    return FALSE;
  }
  const auto *text = static_cast<const gchar *>(g_hash_table_lookup(raw_values, option_name));
  if (text == nullptr) {
    g_set_error(error, URL_OPTION_PARSER_ERROR, 1, "no value found for option %s", option_name);
    return FALSE;
  }

  // Read as 64 bits whatever the width of long, so that a 32-bit device refuses the same
  // texts as a 64-bit one. The conversion skips leading white space before it looks for a
  // sign, and negates what follows a "-": " -1" would become a huge number. A minus after
  // white space is refused as well as one in front.
  const gchar *sign = text;
  while (*sign != '\0' && std::isspace(static_cast<unsigned char>(*sign))) {
    sign++;
  }
  errno = 0;
  gchar *end = nullptr;
  const guint64 converted = g_ascii_strtoull(text, &end, 10);
  const int conversion_errno = errno;
  // The channel is 32 bits; a larger number would be cut to its low bits and name
  // another channel.
  if (*sign == '-' || conversion_errno == ERANGE || (*end == '\0' && converted > G_MAXUINT32)) {
    g_set_error(error, URL_OPTION_PARSER_ERROR, 2, "value out of range for option %s: %s",
                option_name, text);
    return FALSE;
  }
  guint32 channel = static_cast<guint32>(converted);
  if (*end != '\0') {
    gint32 quad_channel = quad_config_get_quad_channel();
    if (quad_channel == -1 || (g_strcmp0(text, "quad") != 0 && g_strcmp0(text, "all") != 0)) {
      g_set_error(error, URL_OPTION_PARSER_ERROR, 2, "invalid non-integer value for option %s: %s",
                  option_name, text);
      return FALSE;
    }
    channel = static_cast<guint32>(quad_channel);
  }

  auto *value = g_new0(GValue, 1);
  g_value_init(value, G_TYPE_UINT);
  g_value_set_uint(value, channel);
  g_hash_table_insert(parsed_values, g_strdup(option_name), value);
  return TRUE;
}

}  // namespace ryx_reader::stream_options
