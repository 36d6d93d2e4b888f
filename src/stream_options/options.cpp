// options.cpp: a URL-style options string to video-service settings, row by row.
//
// The URL option parser owns the syntax and the typing of every value; this file decides
// which media types it accepts from the device's capabilities, registers the reader's own
// options, and maps each typed value onto its settings keys through one table of rows.
#include <array>
#include <iterator>
#include <span>

#include "common/codecs.h"
#include "common/deleters.h"
#include "common/precondition.h"
#include "common/service.h"
#include "ryx-reader.h"
#include "stream_options/options.h"

namespace ryx_reader::stream_options {

namespace {

// The parser's code for "nothing for video here": the string is accepted, no option is
// applied.
constexpr int kParserNoVideo = 3;
// parse_camera reports a channel number that does not fit with the same code.
constexpr int kParserValueOutOfRange = 2;

// Links three namings of one codec: the word the parser knows, the boolean key in the device's
// capabilities, and the number stored under "format".
struct MediaType {
  const char *name;
  const char *capability;
  guint32 format;
};

// In the order the capabilities are read: the last supported one becomes the default, so
// H.264 wins over AV1 over H.265 over JPEG.
constexpr MediaType kMediaTypes[] = {
    {"jpeg", "stream.jpeg", service::format::kJpeg},
    {"h265", "stream.h265", service::format::kH265},
    {"av1", "stream.av1", service::format::kAv1},
    {"h264", "stream.h264", service::format::kH264},
};

// One option for one media type. An option that several types accept needs an entry for each of
// them.
struct Registration {
  const char *media_type;
  const char *option;
  UrlOptionParserOptionFunc callback;
};

// The callback decides the type of the value that the option's row reads later: parse_camera
// stores an unsigned integer, so the "camera" row must use g_value_get_uint.
constexpr Registration kRegistrations[] = {
    {"jpeg", "camera", parse_camera},    {"h265", "camera", parse_camera},
    {"av1", "camera", parse_camera},     {"h264", "camera", parse_camera},
    {"h264", "videosigned", parse_bool}, {"h265", "videosigned", parse_bool},
    {"av1", "videosigned", parse_bool},  {"av1", "videolayers", parse_bool},
};

// One accepted word of an option and the number that the setting takes for it.
struct Keyword {
  const char *text;
  guint32 number;
};

// "videocodec": the codec table's words for its formats.
constexpr auto kCodecs = [] {
  // Sized and filled from the codec table at compile time, so a codec added there becomes a
  // "videocodec" word without a change here.
  std::array<Keyword, std::size(codecs::kAll)> words{};
  for (size_t i = 0; i < words.size(); i++) {
    words[i] = {codecs::kAll[i]->media_type, codecs::kAll[i]->format};
  }
  return words;
}();
constexpr Keyword kH264Profiles[] = {{"baseline", 0}, {"main", 1}, {"high", 2}};
constexpr Keyword kBitratePriorities[] = {{"quality", 1}, {"framerate", 0}};
constexpr Keyword kBitrateModes[] = {{"abr", 3}, {"vbr", 1}, {"mbr", 2}};
constexpr Keyword kSkipModes[] = {{"drop", 0}, {"empty", 1}};
constexpr Keyword kOffOn[] = {{"off", 0}, {"on", 1}};
constexpr Keyword kFixedDynamic[] = {{"fixed", 0}, {"dynamic", 1}};
// "live" shares the number of "networkloadbalancing".
constexpr Keyword kZipProfiles[] = {
    {"classic", 0}, {"storage", 1}, {"networkloadbalancing", 2}, {"live", 2}};

// Must stay equal to the number of "vbr" in kBitrateModes, because the "videobitratemode" row
// compares the matched number with it.
constexpr guint32 kBitrateModeVbr = 1;
// Written to "rc.prio" when the priority text matches no keyword.
constexpr guint32 kAllBits = 0xffffffffu;

// The first keyword that the whole text matches, ignoring ASCII case.
const Keyword *match(std::span<const Keyword> keywords, const char *text) {
  for (const Keyword &keyword : keywords) {
    if (g_ascii_strcasecmp(keyword.text, text) == 0) {
      return &keyword;
    }
  }
  // No match is not an error here; the caller decides. set_keyword and the bit rate mode leave the
  // setting alone, while the bit rate priority writes kAllBits.
  return nullptr;
}

// What a row sees: the settings to write and the option's typed value.
struct RowInput {
  RyxMap *settings;
  const char *option;
  const GValue *value;  // NULL only for a row that runs when its option is absent
};

using Apply = gboolean (*)(const RowInput &in, GError **error);

// Ties an option to the function that writes its settings. The lambdas in the tables capture
// nothing, so they convert to plain function pointers and the tables can be constexpr. A row that
// sets runs_when_absent must handle a NULL value itself.
struct Row {
  const char *option;
  Apply apply;
  bool runs_when_absent = false;
};

// An unknown word leaves the key as it was and reports nothing. For "videocodec" this keeps the
// format that parse_options chose from the capabilities.
void set_keyword(const RowInput &in, const char *key, std::span<const Keyword> keywords) {
  if (const Keyword *keyword = match(keywords, g_value_get_string(in.value))) {
    ryx_map_set_uint32(in.settings, key, keyword->number);
  }
}

// value × factor, refused when it does not fit the 32 bits of the setting: a wrapped
// product would ask the encoder for a small bit rate or a short retention time.
gboolean set_product(const RowInput &in, const char *key, guint64 factor, GError **error) {
  // Widened before the multiplication, so the product itself cannot wrap: even the largest 32-bit
  // value times 86400 fits 64 bits. With factor 1024, 4194303 gives 4294966272 and is accepted,
  // while 4194304 gives 4294967296, one more than G_MAXUINT32, and is refused.
  guint64 product = static_cast<guint64>(g_value_get_uint(in.value)) * factor;
  if (product > G_MAXUINT32) {
    // The key is not written in this case, but settings written by earlier rows stay in the map.
    g_set_error(error, URL_OPTION_PARSER_ERROR, kParserValueOutOfRange,
                "value out of range for option %s: %u", in.option, g_value_get_uint(in.value));
    return FALSE;
  }
  ryx_map_set_uint32(in.settings, key, static_cast<guint32>(product));
  return TRUE;
}

void set_unsigned(const RowInput &in, const char *key) {
  ryx_map_set_uint32(in.settings, key, g_value_get_uint(in.value));
}

void set_boolean(const RowInput &in, const char *key) {
  ryx_map_set_boolean(in.settings, key, g_value_get_boolean(in.value));
}

void set_string(const RowInput &in, const char *key) {
  ryx_map_set_string(in.settings, key, g_value_get_string(in.value));
}

// Splits one option value into two separate settings; the first number goes to first_key, so the
// order of the keys at the call matters.
void set_pair(const RowInput &in, const char *first_key, const char *second_key) {
  guint first = 0, second = 0;
  g_value_get_unsigned_pair(in.value, &first, &second);
  ryx_map_set_uint32(in.settings, first_key, first);
  ryx_map_set_uint32(in.settings, second_key, second);
}

// Rows 1 to 14 apply to every media type.
constexpr Row kCommonRows[] = {
    {"videocodec",
     [](const RowInput &in, GError **) -> gboolean {
       // Overrides the default format taken from the capabilities. parse_options reads the result
       // afterwards to decide whether the encoder rows run at all.
       set_keyword(in, "format", kCodecs);
       return TRUE;
     }},
    {"camera",
     [](const RowInput &in, GError **) -> gboolean {
       // Runs even without the option, so the map has a channel after this row: the given number,
       // or 1 by default.
       ryx_map_set_uint32(in.settings, "channel",
                          in.value != nullptr ? g_value_get_uint(in.value) : 1);
       return TRUE;
     },
     true},
    {"overview",
     [](const RowInput &in, GError **) -> gboolean {
       // Must come after the "camera" row, whose channel it replaces: "camera" 3 with a true
       // "overview" ends as channel 0. A false value leaves the channel alone instead of resetting
       // it.
       if (g_value_get_boolean(in.value)) {
         ryx_map_set_uint32(in.settings, "channel", 0);
       }
       return TRUE;
     }},
    // The parser's boolean for "color" already says whether the picture is monochrome.
    {"color",
     [](const RowInput &in, GError **) -> gboolean {
       set_boolean(in, "monochrome");
       return TRUE;
     }},
    {"compression",
     [](const RowInput &in, GError **) -> gboolean {
       set_unsigned(in, "compression");
       return TRUE;
     }},
    {"croppos",
     [](const RowInput &in, GError **) -> gboolean {
       set_pair(in, "crop.x", "crop.y");
       return TRUE;
     }},
    {"cropsize",
     [](const RowInput &in, GError **) -> gboolean {
       set_pair(in, "crop.width", "crop.height");
       return TRUE;
     }},
    {"fps",
     [](const RowInput &in, GError **) -> gboolean {
       // The type of "framerate" depends on the value: 25/1 is stored as the unsigned integer 25,
       // and 30000/1001 as a double of about 29.97. Whoever reads the key has to expect both.
       gint numerator = 0, denominator = 1;
       g_value_get_fraction(in.value, &numerator, &denominator);
       if (denominator == 1) {
         ryx_map_set_uint32(in.settings, "framerate", static_cast<guint32>(numerator));
       } else {
         ryx_map_set_double(in.settings, "framerate",
                            static_cast<gdouble>(numerator) / static_cast<gdouble>(denominator));
       }
       return TRUE;
     }},
    {"mirror",
     [](const RowInput &in, GError **) -> gboolean {
       set_boolean(in, "horizontal_flip");
       return TRUE;
     }},
    {"overlays",
     [](const RowInput &in, GError **) -> gboolean {
       set_string(in, "overlays");
       return TRUE;
     }},
    {"palette",
     [](const RowInput &in, GError **) -> gboolean {
       set_string(in, "ir.palette");
       return TRUE;
     }},
    {"resolution",
     [](const RowInput &in, GError **) -> gboolean {
       // Kept as text, not as a size. ryx_reader_setup takes the presence of "legacy" as its cue
       // to ask the channel for matching resolutions, and writes width and height from the first
       // one.
       set_string(in, "legacy");
       return TRUE;
     }},
    {"rotation",
     [](const RowInput &in, GError **) -> gboolean {
       // Rounds down to a quarter turn: 89 gives 0, 90 gives 90 and 200 gives 180. From 270
       // upwards the result stays 270, so 360 does not come back to 0.
       guint rotation = g_value_get_uint(in.value);
       ryx_map_set_uint32(in.settings, "rotation",
                          rotation < 90    ? 0
                          : rotation < 180 ? 90
                          : rotation < 270 ? 180
                                           : 270);
       return TRUE;
     }},
    {"squarepixel",
     [](const RowInput &in, GError **) -> gboolean {
       // The setting is a word, not a boolean, so false has to be spelled out as "auto".
       ryx_map_set_string(in.settings, "SAR", g_value_get_boolean(in.value) ? "square" : "auto");
       return TRUE;
     }},
};

// Rows 15 to 32 configure the video encoders; a JPEG stream has none of these settings.
constexpr Row kEncoderRows[] = {
    {"h264profile",
     [](const RowInput &in, GError **) -> gboolean {
       set_keyword(in, "h264.profile", kH264Profiles);
       return TRUE;
     }},
    {"videobitratepriority",
     [](const RowInput &in, GError **) -> gboolean {
       // Does not use set_keyword, because a word that matches nothing must still write a value
       // here.
       const Keyword *keyword = match(kBitratePriorities, g_value_get_string(in.value));
       ryx_map_set_uint32(in.settings, "rc.prio", keyword != nullptr ? keyword->number : kAllBits);
       return TRUE;
     }},
    {"videomaxbitrate",
     [](const RowInput &in, GError **error) { return set_product(in, "bitrate", 1024, error); }},
    {"videoabrtargetbitrate",
     [](const RowInput &in, GError **error) {
       // The target has its own key, so it can stand beside a maximum. The maximum comes from
       // "videomaxbitrate" or "videoabrmaxbitrate", which share "bitrate"; when both are given,
       // the later row in the table wins. A value of 2000 is stored as 2048000.
       return set_product(in, "abr.target_bitrate", 1024, error);
     }},
    {"videoabrmaxbitrate",
     [](const RowInput &in, GError **error) { return set_product(in, "bitrate", 1024, error); }},
    // Days to seconds.
    {"videoabrretentiontime",
     [](const RowInput &in, GError **error) {
       // 7 days become 604800. The longest time that fits is 49710 days, or 4294944000 seconds;
       // 49711 is refused.
       return set_product(in, "abr.retention_time", 86400, error);
     }},
    {"videobitratemode",
     [](const RowInput &in, GError **) -> gboolean {
       // This row has to stay below the two that write "bitrate": it clears their cap for "vbr",
       // and an earlier position would let them put it back. For "abr" and "mbr" the cap is kept.
       const Keyword *keyword = match(kBitrateModes, g_value_get_string(in.value));
       if (keyword != nullptr) {
         ryx_map_set_uint32(in.settings, "rc.mode", keyword->number);
         // A variable bit rate has no cap.
         if (keyword->number == kBitrateModeVbr) {
           ryx_map_set_uint32(in.settings, "bitrate", 0);
         }
       }
       return TRUE;
     }},
    {"videokeyframeinterval",
     [](const RowInput &in, GError **) -> gboolean {
       // Written for all three codecs at once, so the row need not know which format was chosen.
       set_unsigned(in, "h264.gop_length");
       set_unsigned(in, "h265.gop_length");
       set_unsigned(in, "av1.gop_length");
       return TRUE;
     }},
    {"videoframeskipmode",
     [](const RowInput &in, GError **) -> gboolean {
       set_keyword(in, "wex.skip_mode", kSkipModes);
       return TRUE;
     }},
    {"videolayers",
     [](const RowInput &in, GError **) -> gboolean {
       set_boolean(in, "layers");
       return TRUE;
     }},
    {"videosigned",
     [](const RowInput &in, GError **) -> gboolean {
       set_boolean(in, "sign");
       return TRUE;
     }},
    {"videowchromaqpmode",
     [](const RowInput &in, GError **) -> gboolean {
       set_keyword(in, "wex.chroma_qp_mode", kOffOn);
       return TRUE;
     }},
    {"videowfpsmode",
     [](const RowInput &in, GError **) -> gboolean {
       set_keyword(in, "wex.fps_mode", kFixedDynamic);
       return TRUE;
     }},
    {"videowgopmode",
     [](const RowInput &in, GError **) -> gboolean {
       // Must run before "videowminfps", which reads this key back from the settings.
       set_keyword(in, "wex.gop_mode", kFixedDynamic);
       return TRUE;
     }},
    {"videowmaxgoplength",
     [](const RowInput &in, GError **) -> gboolean {
       set_unsigned(in, "wex.max_gop_length");
       return TRUE;
     }},
    // A minimum frame rate only means something when the GOP length may vary.
    {"videowminfps",
     [](const RowInput &in, GError **) -> gboolean {
       // With no mode in the map the default of 1 counts as dynamic, so the minimum is stored.
       // Only a stored 0, as "fixed" gives, makes the row drop the value, and it does so without
       // an error.
       if (ryx_map_get_uint32(in.settings, "wex.gop_mode", 1) != 0) {
         gint numerator = 0, denominator = 1;
         g_value_get_fraction(in.value, &numerator, &denominator);
         // The fraction stays exact as two integers, unlike "framerate": 15/2 is stored as 15 and
         // 2.
         ryx_map_set_uint32(in.settings, "wex.min_fps_num", static_cast<guint32>(numerator));
         ryx_map_set_uint32(in.settings, "wex.min_fps_den", static_cast<guint32>(denominator));
       }
       return TRUE;
     }},
    {"videowprofile",
     [](const RowInput &in, GError **) -> gboolean {
       set_keyword(in, "wex.profile", kZipProfiles);
       return TRUE;
     }},
    {"videowstrength",
     [](const RowInput &in, GError **) -> gboolean {
       set_unsigned(in, "wex.strength");
       return TRUE;
     }},
};

// The comments above number the rows, so adding or removing one means changing these counts and
// that numbering together.
static_assert(std::size(kCommonRows) == 14 && std::size(kEncoderRows) == 18);

// Goes by the order of the table, not by the order in the options string, because some rows read
// or overwrite what earlier ones wrote. A value without a row is ignored. The first row that fails
// ends the walk, and the settings written up to then are not undone.
gboolean apply_rows(std::span<const Row> rows, RyxMap *settings, GHashTable *values,
                    GError **error) {
  for (const Row &row : rows) {
    const auto *value = static_cast<const GValue *>(g_hash_table_lookup(values, row.option));
    if (value == nullptr && !row.runs_when_absent) {
      continue;
    }
    // The value can be NULL here only for a row with runs_when_absent; the check above has skipped
    // the others.
    if (!row.apply(RowInput{settings, row.option, value}, error)) {
      return FALSE;
    }
  }
  return TRUE;
}

// Takes the error a parser call reported; a parser that fails without one still fails,
// with an error that says which call it was.
void propagate(GError **error, GError **local, const char *call) {
  if (*local == nullptr) {
    g_set_error(error, URL_OPTION_PARSER_ERROR, 0, "%s failed without an error", call);
  } else {
    // Stealing the pointer leaves the caller's local NULL, so its automatic cleanup does not free
    // an error that has been handed on.
    g_propagate_error(error, g_steal_pointer(local));
  }
}

}  // namespace

// Prepares the quad configuration and a parser context, tells the parser which media types the
// device supports, parses the string into typed values, and then runs the rows over them. A
// failure can leave some settings already written, so the map is only meaningful after TRUE.
gboolean parse_options(RyxMap *settings, const gchar *options, GHashTable *stream_profiles,
                       RyxMap *capabilities, const gchar *quad_config_file, GError **error) {
  // Comes before the parsing because parse_camera asks for the quad channel when it meets "quad"
  // or "all".
  if (!quad_config_setup(quad_config_file, error)) {
    return FALSE;
  }

  g_autoptr(GError) local = nullptr;
  GObjectPtr<UrlOptionParserContext> context(url_option_parser_context_new(&local));
  if (!context) {
    g_set_error(error, URL_OPTION_PARSER_ERROR, 0, "Failed creating url option parser context: %s",
                local != nullptr ? local->message : "no error reported");
    return FALSE;
  }

  if (stream_profiles != nullptr &&
      !url_option_parser_set_stream_profiles(context.get(), stream_profiles, &local)) {
    propagate(error, &local, "url_option_parser_set_stream_profiles");
    return FALSE;
  }

  {
    GStrvBuilderPtr builder(g_strv_builder_new());
    // Stays in force when the device reports none of the types. The list handed to the parser is
    // then empty, and the loop writes no "format".
    const char *default_media_type = "h264";
    for (const MediaType &type : kMediaTypes) {
      // Each supported type overwrites the format and the default of the one before. A device with
      // JPEG and H.265 passes through the JPEG format and ends with H.265 for both, so reordering
      // kMediaTypes changes the defaults.
      if (ryx_map_get_boolean(capabilities, type.capability, FALSE)) {
        g_strv_builder_add(builder.get(), type.name);
        ryx_map_set_uint32(settings, "format", type.format);
        default_media_type = type.name;
      }
    }
    GStrvPtr media_types(g_strv_builder_end(builder.get()));
    if (!url_option_parser_set_supported_video_media_types(context.get(), default_media_type,
                                                           media_types.get(), &local)) {
      propagate(error, &local, "url_option_parser_set_supported_video_media_types");
      return FALSE;
    }
    // Registered for every media type whatever the capabilities: a media type that is
    // not supported cannot be chosen in the first place.
    for (const Registration &registration : kRegistrations) {
      url_option_parser_add_option(context.get(), registration.media_type, registration.option,
                                   registration.callback, nullptr);
    }
  }

  GHashTable *parsed = nullptr;
  gboolean parsed_ok = url_option_parser_parse(context.get(), options, &parsed, &local);
  // Takes ownership before the result is checked, so a table returned by the parser is released on
  // the failure paths too.
  GHashTablePtr values(parsed);
  if (!parsed_ok) {
    if (local != nullptr && local->code == kParserNoVideo) {
      // The rows do not run on this path, so the channel that the "camera" row would have supplied
      // is set here. A format found in the capabilities stays in the map.
      ryx_map_set_uint32(settings, "channel", 1);
      return TRUE;
    }
    propagate(error, &local, "url_option_parser_parse");
    return FALSE;
  }
  if (!values) {
    g_set_error_literal(error, URL_OPTION_PARSER_ERROR, 0,
                        "url_option_parser_parse succeeded without a table of values");
    return FALSE;
  }

  // These rows go first because "videocodec" among them may change the format tested next.
  if (!apply_rows(kCommonRows, settings, values.get(), error)) {
    return FALSE;
  }
  // A missing format counts as JPEG. Encoder options given for a JPEG stream are thus passed over
  // without an error: "videomaxbitrate" has no effect there.
  if (ryx_map_get_uint32(settings, "format", service::format::kJpeg) == service::format::kJpeg) {
    return TRUE;
  }
  return apply_rows(kEncoderRows, settings, values.get(), error);
}

}  // namespace ryx_reader::stream_options

// The entry point for the rest of the plug-in; it adds the quad configuration path.
// stream_profiles may be NULL, as it is in ryx_reader_setup, but options may not, which is why
// that function turns a NULL string into an empty one first.
gboolean util_parse_options(RyxMap *settings, const gchar *options, GHashTable *stream_profiles,
                            RyxMap *capabilities, GError **error) {
  RYX_RETURN_VAL_IF_FAIL(settings != NULL, FALSE);
  RYX_RETURN_VAL_IF_FAIL(options != NULL, FALSE);
  RYX_RETURN_VAL_IF_FAIL(capabilities != NULL, FALSE);
  // An error left over from an earlier call has to be cleared first, since GLib does not allow one
  // error to be set over another.
  RYX_RETURN_VAL_IF_FAIL(error == NULL || *error == NULL, FALSE);
  return ryx_reader::stream_options::parse_options(settings, options, stream_profiles, capabilities,
                                                   ryx_reader::stream_options::kQuadConfigFile,
                                                   error);
}
