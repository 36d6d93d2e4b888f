// options.h: option parsing inside the library, for the exported entry and for tests.
//
// The exported util_parse_options reads the quad channel from the device's fixed key
// file; tests reach the same parse with a key file of their own through parse_options.
#ifndef RYX_READER_STREAM_OPTIONS_OPTIONS_H
#define RYX_READER_STREAM_OPTIONS_OPTIONS_H

#include <glib.h>
#include <ryx.h>
#include <url-option-parser.h>

namespace ryx_reader::stream_options {

// Where the device keeps the quad channel.
inline constexpr char kQuadConfigFile[] = "/etc/image-upload/image-upload.conf";

// util_parse_options with the quad channel read from quad_config_file. The arguments are
// checked by the caller: settings, options, capabilities and quad_config_file non-NULL.
gboolean parse_options(RyxMap *settings, const gchar *options, GHashTable *stream_profiles,
                       RyxMap *capabilities, const gchar *quad_config_file, GError **error);

// The option callback of "camera": a decimal channel number, or "quad" / "all" for the
// quad channel. Stores a G_TYPE_UINT value in the running parse's table.
gboolean parse_camera(UrlOptionParserContext *context, const gchar *option_name, GError **error);

}  // namespace ryx_reader::stream_options

#endif  // RYX_READER_STREAM_OPTIONS_OPTIONS_H
