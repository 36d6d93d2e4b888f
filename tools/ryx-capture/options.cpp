// options.cpp: ryx-capture's command line, its help text and its checks.
#include "options.h"

#include <cmath>
#include <cstring>

namespace ryx_capture {
namespace {

// Turns the command line into checked CaptureOptions, and the plug-in's options string into a
// record of the picture it asks for. capture_options_parse() lets GLib fill local variables,
// copies them into the result and then refuses bad values and combinations. requested_video()
// parses the string without reporting errors: what it cannot read stays marked as unknown.
// request_differences() later sets that record against what was captured and passes over the
// unknown values, so a notice names only what could be compared.
constexpr const char kSummary[] =
    "Captures video from the simulated camera through the reader plug-in, loaded as the\n"
    "device's framework loads it, and writes every packet into OUTPUT: MP4 (.mp4),\n"
    "Matroska (.mkv) or MPEG-TS (.ts), chosen by the extension.";

constexpr const char kDescription[] =
    "OPTIONS is the plug-in's URL-style options string: videocodec (h264, h265, av1, jpeg),\n"
    "resolution (1280x720, or a name such as D1 or CIF), fps (30, or 30000/1001),\n"
    "videokeyframeinterval (frames), videomaxbitrate (kbit/s), videobitratemode (vbr, mbr,\n"
    "abr) and the rest of the plug-in's option table.\n"
    "\n"
    "The capture ends at --duration or --frames, whichever comes first (both count stream\n"
    "time and delivered packets, so they also hold with --fast), at Ctrl-C, or when the\n"
    "stream ends. Ctrl-C stops the stream from another thread, as a framework does, and the\n"
    "file is finished and playable; a second Ctrl-C quits at once. Ctrl-C while the stream\n"
    "is still pre-buffering starts it, writes what the pre-buffer held, and stops. MP4 is\n"
    "written in fragments (one at each key frame, none longer than a second), so that a\n"
    "capture cut short by a kill or a full disk plays up to its last fragment, as Matroska\n"
    "and MPEG-TS do.\n"
    "\n"
    "With --segment-seconds S the video service starts a new segment every S seconds at a\n"
    "key frame, and each segment goes into its own file: NAME-0001.EXT, NAME-0002.EXT, ...\n"
    "A file keeps one codec configuration: when the stream's parameter sets (or AV1\n"
    "sequence header) change, the capture goes on in a new file with the new one,\n"
    "numbered the same way (NAME.EXT, then NAME-0002.EXT, ...), and a line says so.\n"
    "\n"
    "Progress (frames, frame rate, bit rate, lost frames, restarts) is shown while the\n"
    "output is a terminal; a summary of what was captured (codec, size and frame rate as\n"
    "the stream's caps give them) follows at the end. Where the plug-in made something else\n"
    "of an option without an error (a size no channel has, fps=0, an unknown rate control\n"
    "mode), a notice line says so. Errors are one line on stderr and a non-zero exit status.\n"
    "\n"
    "Examples:\n"
    "  ryx-capture -o capture.mp4 --duration 10 \\\n"
    "      --options 'videocodec=h264&resolution=1280x720&fps=30'\n"
    "  ryx-capture -o hevc.mkv --frames 100 --fast --options 'videocodec=h265&fps=25'\n"
    "  ryx-capture -o live.mkv --duration 60 --keyframe-interval 2 --options videocodec=av1\n"
    "  ryx-capture -o rec.mp4 --duration 30 --segment-seconds 10 --stats-json stats.json\n"
    "  ryx-capture -o pre.mp4 --duration 5 --prebuffer-ms 2000 --start-after 3000\n"
    "\n"
    "With --source FILE the video service replays FILE (Annex-B H.264 or H.265, AV1 in IVF,\n"
    "OBU or Annex B form, MJPEG) instead of encoding the live picture: codec, size and\n"
    "frame rate are the file's, and every frame of it is written. --loop replays it until\n"
    "a limit or Ctrl-C. --verify writes nothing: it replays each --source through the\n"
    "plug-in, decodes the packets with the caps' extradata and the file directly, and\n"
    "prints a verdict per file: PASS when pictures were compared and all are equal, FAIL\n"
    "with what differs (frame counts, first differing frame, or what in the stream's start\n"
    "the plug-in cannot take), CANNOT CHECK with why FFmpeg gives no pictures of the file\n"
    "to compare with. The exit status is 1 when any file fails, else 3 when any cannot be\n"
    "checked, else 0.\n"
    "  ryx-capture -o replay.mp4 --fast --source camera.h264\n"
    "  ryx-capture --verify --source front.h265 --source back.ivf";

// The comparison is case-sensitive and looks at the end of the whole path, so "a.mp4" passes and
// "a.MP4" does not.
bool has_output_extension(const std::string &path) {
  for (const char *ext : {".mp4", ".mkv", ".ts"}) {
    if (g_str_has_suffix(path.c_str(), ext)) {
      return true;
    }
  }
  return false;
}

// The analogue-era names of picture sizes, in PAL, the video standard the plug-in asks
// the service for.
struct LegacySize {
  const char *name;
  int width;
  int height;
};
constexpr LegacySize kLegacySizes[] = {
    {"4CIF", 704, 576}, {"2CIF", 704, 288}, {"CIF", 352, 288},  {"QCIF", 176, 144},
    {"D1", 720, 576},   {"VGA", 640, 480},  {"QVGA", 320, 240},
};

// The plug-in's codec names, and FFmpeg's for the same codecs (as the caps write them).
constexpr const char *kCodecNames[][2] = {
    {"h264", "h264"}, {"h265", "hevc"}, {"av1", "av1"}, {"jpeg", "mjpeg"}};

// Takes plain decimal digits only, from 0 to G_MAXINT: an empty text, a sign, a space or anything
// trailing fails, so "30" is read but "-1" and "29.97" are not. On failure *value is left as it
// was.
bool parse_int(const char *text, int *value) {
  guint64 number = 0;
  if (!g_ascii_string_to_unsigned(text, 10, 0, G_MAXINT, &number, nullptr)) {
    return false;
  }
  *value = static_cast<int>(number);
  return true;
}

// Leaves width and height at 0, meaning unknown, when the text is neither two numbers around an x
// nor a name in the table.
void parse_size(RequestedVideo *requested) {
  const std::string &text = requested->resolution;
  const size_t x = text.find_first_of("xX");
  int width = 0, height = 0;
  // Both halves go into locals first, so that "1280x" cannot leave a width without a height. For
  // "1280x720" the x is at index 4, giving 1280 from the text before it and 720 from the text
  // after it.
  if (x != std::string::npos && parse_int(text.substr(0, x).c_str(), &width) &&
      parse_int(text.substr(x + 1).c_str(), &height)) {
    requested->width = width;
    requested->height = height;
    return;
  }
  // Names match in any letter case, so "cif" gives 352x288. A text with an x that did not parse as
  // two numbers also ends up here.
  for (const LegacySize &size : kLegacySizes) {
    if (g_ascii_strcasecmp(size.name, text.c_str()) == 0) {
      requested->width = size.width;
      requested->height = size.height;
    }
  }
}

// Stores a rate only when all of the text parses; otherwise fps_num stays -1 and the rate is not
// compared later.
void parse_fps(RequestedVideo *requested) {
  const std::string &text = requested->fps;
  const size_t slash = text.find('/');
  int num = 0, den = 1;
  // "30" becomes 30/1 and "30000/1001" keeps both its numbers. "30/0" is refused by den > 0, while
  // a plain "0" is accepted as 0/1, so that fps=0 can still be reported as a difference.
  if (slash == std::string::npos ? parse_int(text.c_str(), &num)
                                 : parse_int(text.substr(0, slash).c_str(), &num) &&
                                       parse_int(text.substr(slash + 1).c_str(), &den) && den > 0) {
    requested->fps_num = num;
    requested->fps_den = den;
  }
}

// For display only: four significant digits turn 30000/1001 into "29.97" and 30/1 into "30". A
// denominator of 0 or less gives "0" instead of a division by zero.
std::string rate_text(int num, int den) {
  char text[32];
  g_snprintf(text, sizeof text, "%.4g", den > 0 ? static_cast<double>(num) / den : 0.0);
  return text;
}

}  // namespace

RequestedVideo requested_video(const std::string &options) {
  RequestedVideo requested;
  const char *text = options.c_str();
  if (*text == '?') {
    text++;
  }
  // The string is split before anything is unescaped, so an escaped "%26" in a value becomes an
  // ampersand there and does not start a new pair.
  gchar **pairs = g_strsplit(text, "&", -1);
  for (gchar **pair = pairs; *pair != nullptr; pair++) {
    // The first equals sign ends the key, and later ones belong to the value. A piece without one
    // is passed over.
    const char *equals = strchr(*pair, '=');
    if (equals == nullptr) {
      continue;
    }
    gchar *key = g_uri_unescape_segment(*pair, equals, nullptr);
    gchar *value = g_uri_unescape_segment(equals + 1, nullptr, nullptr);
    // GLib returns null for a malformed escape or an escaped NUL; such a pair is ignored and an
    // earlier value of the same key stays.
    if (key != nullptr && value != nullptr) {
      if (strcmp(key, "videocodec") == 0) {
        requested.codec = value;
      } else if (strcmp(key, "resolution") == 0) {
        requested.resolution = value;
      } else if (strcmp(key, "fps") == 0) {
        requested.fps = value;
      } else if (strcmp(key, "videobitratemode") == 0) {
        requested.bitrate_mode = value;
      }
    }
    g_free(key);
    g_free(value);
  }
  g_strfreev(pairs);
  // Parsed only after the loop, so that the numbers come from the last text of each key. With
  // "resolution=D1&resolution=foo" the size is unknown, not the 720x576 of the value that was
  // replaced.
  parse_size(&requested);
  parse_fps(&requested);
  return requested;
}

// Values that were not given or not understood add nothing to the result, so an empty string means
// no difference was found, not that every option was checked.
std::string request_differences(const RequestedVideo &requested, const CapturedVideo &captured) {
  std::vector<std::string> differences;
  if (!requested.codec.empty()) {
    // The request uses the plug-in's name and the capture FFmpeg's, so "h265" is satisfied by
    // "hevc". A requested name that is not in the table matches no row and is not reported.
    for (const auto &names : kCodecNames) {
      if (g_ascii_strcasecmp(names[0], requested.codec.c_str()) == 0 &&
          captured.codec != names[1]) {
        differences.push_back("videocodec=" + requested.codec + " gave " + captured.codec);
      }
    }
  }
  if (requested.width > 0 &&
      (requested.width != captured.width || requested.height != captured.height)) {
    differences.push_back("resolution=" + requested.resolution + " gave " +
                          std::to_string(captured.width) + "x" + std::to_string(captured.height));
  }
  // Compared as fractions: 30000/1001 is not 29.97.
  if (requested.fps_num >= 0 && static_cast<gint64>(requested.fps_num) * captured.fps_den !=
                                    static_cast<gint64>(captured.fps_num) * requested.fps_den) {
    // The cross products decide: 30000/1001 against 30/1 compares 30000 with 30030 and differs,
    // while 60/2 against 30/1 compares 60 with 60 and does not. Both factors are ints, so the
    // 64-bit products cannot overflow. A captured rate of 0 is worded apart, since it means that
    // the caps gave none.
    differences.push_back("fps=" + requested.fps + " gave " +
                          (captured.fps_num > 0
                               ? rate_text(captured.fps_num, captured.fps_den) + " fps"
                               : std::string("no frame rate")));
  }
  if (!requested.bitrate_mode.empty() && !captured.bitrate_mode_applied) {
    differences.push_back("videobitratemode=" + requested.bitrate_mode +
                          " was not applied (the encoder's own rate control)");
  }
  std::string text;
  for (const std::string &difference : differences) {
    text += (text.empty() ? "" : ", ") + difference;
  }
  return text;
}

// Fills *options even when it returns FALSE later on, so the caller may use the result only after
// TRUE. The checks run in order and the first that fails sets the error.
gboolean capture_options_parse(int argc, char **argv, CaptureOptions *options, GError **error) {
  gchar *output = nullptr, *url_options = nullptr, *stats_json = nullptr, *plugin = nullptr;
  gint64 frames = 0;
  gint prebuffer_ms = 0, start_after_ms = -1;
  gboolean fast = FALSE, quiet = FALSE, verbose = FALSE, loop = FALSE, verify = FALSE;
  gchar **sources = nullptr;
  gdouble duration = 0, keyframe_interval = 0, segment = 0;
  // Each entry holds the address of a local above, whose initial value is therefore the default
  // when the option is not given.
  const GOptionEntry entries[] = {
      {"output", 'o', 0, G_OPTION_ARG_FILENAME, &output, "File to write (.mp4, .mkv or .ts)",
       "OUTPUT"},
      {"options", 0, 0, G_OPTION_ARG_STRING, &url_options,
       "The plug-in's options, e.g. 'videocodec=h265&fps=25'", "OPTIONS"},
      {"duration", 0, 0, G_OPTION_ARG_DOUBLE, &duration, "Stop after this much video", "SECONDS"},
      {"frames", 0, 0, G_OPTION_ARG_INT64, &frames, "Stop after this many frames", "N"},
      {"fast", 0, 0, G_OPTION_ARG_NONE, &fast, "Encode as fast as possible instead of in real time",
       nullptr},
      {"keyframe-interval", 0, 0, G_OPTION_ARG_DOUBLE, &keyframe_interval,
       "Request a key frame every SECONDS of video", "SECONDS"},
      {"prebuffer-ms", 0, 0, G_OPTION_ARG_INT, &prebuffer_ms,
       "Create the stream pre-buffering MS milliseconds, and start it later", "MS"},
      {"start-after", 0, 0, G_OPTION_ARG_INT, &start_after_ms,
       "With --prebuffer-ms: start the stream after MS milliseconds (default: the pre-buffer "
       "time)",
       "MS"},
      {"segment-seconds", 0, 0, G_OPTION_ARG_DOUBLE, &segment,
       "Start a new segment, and a new file, every S seconds", "S"},
      {"stats-json", 0, 0, G_OPTION_ARG_FILENAME, &stats_json,
       "Write frames, key frames, lost frames, restarts, bytes and duration as JSON", "FILE"},
      {"plugin", 0, 0, G_OPTION_ARG_FILENAME, &plugin,
       "Reader plug-in to load (default: " RYX_CAPTURE_DEFAULT_PLUGIN ")", "PATH"},
      {"quiet", 'q', 0, G_OPTION_ARG_NONE, &quiet, "No progress and no summary", nullptr},
      {"verbose", 'v', 0, G_OPTION_ARG_NONE, &verbose,
       "Show FFmpeg's log (demuxers, decoders, encoders) and the plug-in's messages", nullptr},
      {"source", 0, 0, G_OPTION_ARG_FILENAME_ARRAY, &sources,
       "Replay FILE instead of the live picture (with --verify: may be given more than once)",
       "FILE"},
      {"loop", 0, 0, G_OPTION_ARG_NONE, &loop, "With --source: replay the file over and over",
       nullptr},
      {"verify", 0, 0, G_OPTION_ARG_NONE, &verify,
       "Check that each --source decodes through the plug-in to the file's pictures", nullptr},
      {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr}};

  GOptionContext *context = g_option_context_new("-o OUTPUT");
  g_option_context_set_summary(context, kSummary);
  g_option_context_set_description(context, kDescription);
  g_option_context_add_main_entries(context, entries, nullptr);
  // GLib removes the options it knows from argv and lowers this function's own copy of argc; what
  // is left after argv[0] is examined below.
  const gboolean parsed = g_option_context_parse(context, &argc, &argv, error);
  g_option_context_free(context);

  // Copies a string that GLib allocated and frees it. Null, for an option not given, becomes the
  // empty string that the checks below test for.
  auto take = [](gchar *text) {
    std::string s = text ? text : "";
    g_free(text);
    return s;
  };
  // The strings are taken over before the parse result is looked at, so they are released on the
  // failing path too.
  options->output = take(output);
  options->options = take(url_options);
  options->stats_json = take(stats_json);
  // Tested for null before take(), because afterwards an absent option could not be told from an
  // empty one.
  options->plugin = plugin ? take(plugin) : std::string(RYX_CAPTURE_DEFAULT_PLUGIN);
  // sources is null when no --source was given; otherwise it is a null-terminated array, copied in
  // command-line order.
  for (gchar **source = sources; source != nullptr && *source != nullptr; source++) {
    options->sources.emplace_back(*source);
  }
  g_strfreev(sources);
  if (!parsed) {
    return FALSE;
  }
  options->duration_s = duration;
  // A negative count would turn into a huge limit here, which is why the check below looks at the
  // signed local instead of this field.
  options->frames = static_cast<uint64_t>(frames);
  options->fast = fast;
  options->keyframe_interval_s = keyframe_interval;
  options->prebuffer_ms = prebuffer_ms;
  options->start_after_ms = start_after_ms;
  options->segment_s = segment;
  options->quiet = quiet;
  options->verbose = verbose;
  options->loop = loop;
  options->verify = verify;

  // Sets the error and returns FALSE, so that each check can refuse in a single return statement.
  auto fail = [error](const char *message) {
    g_set_error_literal(error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE, message);
    return FALSE;
  };
  // Only argv[0] should remain; a stray word such as a second file name is refused here, before
  // any other check.
  if (argc > 1) {
    g_set_error(error, G_OPTION_ERROR, G_OPTION_ERROR_UNKNOWN_OPTION, "unexpected argument %s",
                argv[1]);
    return FALSE;
  }
  // This mode returns before the checks below: it needs no output, may have several sources, and
  // does not have its limits or intervals checked.
  if (verify) {
    if (options->sources.empty()) {
      return fail("--verify needs at least one --source FILE");
    }
    if (!options->output.empty() || loop) {
      return fail("--verify writes no output and replays each file once: no -o, no --loop");
    }
    return TRUE;
  }
  if (options->sources.size() > 1) {
    return fail("one --source at a time, except with --verify");
  }
  if (loop && options->sources.empty()) {
    return fail("--loop needs --source FILE");
  }
  if (options->output.empty()) {
    return fail("no output file: give -o OUTPUT (see --help)");
  }
  if (!has_output_extension(options->output)) {
    return fail("the output must end in .mp4, .mkv or .ts");
  }
  // The parser for doubles also accepts "nan" and "inf", so the value must be finite as well as
  // not negative. 0 passes and means no limit.
  if (!(std::isfinite(duration) && duration >= 0)) {
    return fail("--duration must be a number of seconds, 0 or more");
  }
  if (frames < 0) {
    return fail("--frames must be 0 or more");
  }
  if (!(std::isfinite(keyframe_interval) && keyframe_interval >= 0)) {
    return fail("--keyframe-interval must be a number of seconds, 0 or more");
  }
  if (prebuffer_ms < 0) {
    return fail("--prebuffer-ms must be 0 or more");
  }
  // -1 is the default and means not given, so it passes with or without a pre-buffer. An explicit
  // 0 is a real delay and needs --prebuffer-ms like any other.
  if (start_after_ms < -1 || (start_after_ms >= 0 && prebuffer_ms == 0)) {
    return fail("--start-after takes milliseconds, 0 or more, and needs --prebuffer-ms");
  }
  // The service takes segment lengths in whole milliseconds, in 32 bits.
  if (!(std::isfinite(segment) && segment >= 0 && segment * 1000 <= G_MAXUINT32)) {
    // The largest length that passes is 4294967.295 seconds, which is G_MAXUINT32 milliseconds.
    return fail("--segment-seconds must be a number of seconds, 0 or more");
  }
  // 0 stays allowed, as it means no segments, but 0.0005 would be half a millisecond, which whole
  // milliseconds cannot express.
  if (segment > 0 && segment * 1000 < 1) {
    return fail("--segment-seconds must be at least 0.001");
  }
  return TRUE;
}

}  // namespace ryx_capture
