/* url-option-parser.h: the device's parser of URL-style stream options.
 *
 * The device ships this library closed; this header declares the part of it that the
 * reader relies on, and platform/url-option-parser holds a stand-in that implements it.
 *
 * An options string is "key=value" pairs joined by "&", with an optional leading "?".
 * Names and values are percent-decoded ("%20" is a space; "+" stays "+"); a decoded name
 * or value must be UTF-8 without NUL bytes. An empty string holds no options. A name may
 * appear once.
 *
 * The parser knows a vocabulary of its own (the stream options of the device, each with
 * a value type, valid for every video media type). Callers add options of their own per
 * media type with url_option_parser_add_option; such an option is valid only with the
 * media types it was added for. The option "videocodec" chooses the stream's media type
 * among the supported ones; without it the stream has the default media type.
 *
 * Stream profiles are named options strings: "streamprofile=NAME" in the string applies
 * the options of profile NAME first, and the string's own options replace profile
 * options of the same name. A profile cannot name another profile.
 *
 * The option "video" (boolean) asks for a stream without video when false: a string that
 * is valid in every other respect then fails with URL_OPTION_PARSER_ERROR_NO_VIDEO. That
 * code means only "nothing for video here"; malformed input never gets it.
 */
#ifndef URL_OPTION_PARSER_H
#define URL_OPTION_PARSER_H

#include <glib-object.h>
#include <glib.h>

G_BEGIN_DECLS

/* ---- Errors ------------------------------------------------------------------------ */

#define URL_OPTION_PARSER_ERROR (url_option_parser_error_quark())
GQuark url_option_parser_error_quark(void);

/* Every message names the option and the text it was given. */
typedef enum {
  URL_OPTION_PARSER_ERROR_FAILED = 0,         /* misuse of the context, a failing callback */
  URL_OPTION_PARSER_ERROR_UNKNOWN_OPTION = 1, /* an option or stream profile not known */
  URL_OPTION_PARSER_ERROR_INVALID_VALUE = 2,  /* a value that does not parse or is out of
                                               * range, an unsupported codec, an option not
                                               * valid for the media type, a repeated option */
  URL_OPTION_PARSER_ERROR_NO_VIDEO = 3,       /* the string asks for no video */
  URL_OPTION_PARSER_ERROR_SYNTAX = 4,         /* a pair without "=", a bad escape, a NUL
                                               * byte, text that is not UTF-8 */
} UrlOptionParserError;

/* ---- Value types ------------------------------------------------------------------- */

/* The parsed-values table holds a GValue per option: G_TYPE_STRING, G_TYPE_UINT,
 * G_TYPE_BOOLEAN, or one of these two. A fraction is written "30000/1001" or "30" (30/1):
 * numerator 0 to G_MAXINT32, denominator 1 to G_MAXINT32. An unsigned pair is written
 * "10,20" or "10x20". */
#define URL_OPTION_PARSER_TYPE_FRACTION (url_option_parser_fraction_get_type())
GType url_option_parser_fraction_get_type(void);
#define URL_OPTION_PARSER_TYPE_UNSIGNED_PAIR (url_option_parser_unsigned_pair_get_type())
GType url_option_parser_unsigned_pair_get_type(void);

/* value must hold URL_OPTION_PARSER_TYPE_FRACTION. */
void g_value_set_fraction(GValue *value, gint numerator, gint denominator);
void g_value_get_fraction(const GValue *value, gint *numerator, gint *denominator);
/* value must hold URL_OPTION_PARSER_TYPE_UNSIGNED_PAIR. */
void g_value_set_unsigned_pair(GValue *value, guint first, guint second);
void g_value_get_unsigned_pair(const GValue *value, guint *first, guint *second);

/* ---- Context ----------------------------------------------------------------------- */

#define URL_OPTION_PARSER_TYPE_CONTEXT (url_option_parser_context_get_type())
G_DECLARE_FINAL_TYPE(UrlOptionParserContext, url_option_parser_context, URL_OPTION_PARSER, CONTEXT,
                     GObject)

/* Called during the parse for an option added with url_option_parser_add_option, with an
 * error location holding NULL. It reads the option's text from the raw-values table and
 * inserts the typed value (a g_malloc'd GValue, key a g_malloc'd copy of option_name)
 * into the parsed-values table; TRUE then. FALSE with error set when the text is wrong. */
typedef gboolean (*UrlOptionParserOptionFunc)(UrlOptionParserContext *context,
                                              const gchar *option_name, GError **error);

/* A new context, released with g_object_unref. Until told otherwise it supports the media
 * types "h264", "h265", "av1" and "jpeg", with "h264" the default. */
UrlOptionParserContext *url_option_parser_context_new(GError **error);

/* Replaces the stream profiles: profile name (text) to options string (text). The context
 * keeps its own copy; NULL removes them. FALSE with error set when a name is empty or a
 * profile string is malformed or names a profile itself. */
gboolean url_option_parser_set_stream_profiles(UrlOptionParserContext *context,
                                               GHashTable *stream_profiles, GError **error);

/* The media types "videocodec" may choose (NULL-terminated, may be empty) and the one a
 * string without "videocodec" gets. The context keeps its own copy. */
gboolean url_option_parser_set_supported_video_media_types(UrlOptionParserContext *context,
                                                           const gchar *default_media_type,
                                                           const gchar *const *media_types,
                                                           GError **error);

/* Makes option_name known for media_type, its value typed by callback. For that media
 * type the callback replaces the vocabulary's own parsing of the name. Adding the same
 * pair again replaces the callback. error may be NULL. */
gboolean url_option_parser_add_option(UrlOptionParserContext *context, const gchar *media_type,
                                      const gchar *option_name, UrlOptionParserOptionFunc callback,
                                      GError **error);

/* An option callback for booleans: "1", "true", "yes", "on" and "0", "false", "no", "off",
 * in any letter case. */
gboolean parse_bool(UrlOptionParserContext *context, const gchar *option_name, GError **error);

/* Parses options (NUL-terminated). TRUE with *parsed_values set to a new table (the
 * caller's reference: g_hash_table_unref) holding one GValue per option given. FALSE
 * with error set otherwise, and *parsed_values left NULL. */
gboolean url_option_parser_parse(UrlOptionParserContext *context, const gchar *options,
                                 GHashTable **parsed_values, GError **error);
/* The same for the first length bytes of options (-1: up to its NUL); nothing past them
 * is read. */
gboolean url_option_parser_parse_len(UrlOptionParserContext *context, const gchar *options,
                                     gssize length, GHashTable **parsed_values, GError **error);

/* Option name to decoded text of the latest parse, owned by the context and valid until
 * the next parse. NULL with error set before the first parse. */
GHashTable *url_option_parser_get_raw_values(UrlOptionParserContext *context, GError **error);
/* The parsed-values table of the parse that is running, owned by it; for option
 * callbacks. NULL with error set outside a parse. */
GHashTable *url_option_parser_get_parsed_values(UrlOptionParserContext *context, GError **error);

G_END_DECLS

#endif /* URL_OPTION_PARSER_H */
