// options.cpp: ryx-capture's command line, its help text and its checks.
#include "options.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "containers.h"
#include "option_table.h"
#include "output_names.h"
#include "plugin_path.h"
#include "source.h"

namespace ryx_capture {
namespace {

// Turns the command line into a checked CaptureOptions, and compares what a stream was asked for
// with what it gave. capture_options_parse lets GLib fill local variables, copies them into the
// caller's struct and then runs its checks in sequence; plan_streams makes one StreamSpec per
// output before choose_containers gives each its muxer. The first check that fails sets the GError
// and ends the parse. Apart from that, requested_video takes an options string to pieces, and
// request_differences and options_left_alone turn the result into comma-separated text for
// notices, empty when there is nothing to tell.
constexpr const char kSummary[] =
    "Captures video from the simulated camera through the reader plug-in, loaded as the\n"
    "device's framework loads it, and writes every packet into OUTPUT: MP4, Matroska or\n"
    "MPEG-TS, chosen by -f or by the ending (.mp4, .mkv, .ts, in any letter case). -o -\n"
    "writes to standard output (with -f); progress, notices and errors go to standard error.";

constexpr const char kDescription[] =
    "OPTIONS is the plug-in's URL-style options string: videocodec (h264, h265, av1, jpeg),\n"
    "resolution (1280x720, or a name such as D1 or CIF), fps (30, or 30000/1001),\n"
    "videokeyframeinterval (the GOP: frames from one key frame to the next),\n"
    "videomaxbitrate (kbit/s), videobitratemode (vbr, mbr, abr) and the rest of the\n"
    "plug-in's options, which --list-options shows with their types, defaults and values.\n"
    "Without --options the stream is H.264 at the camera's size (1920x1080) and rate (30).\n"
    "A notice says when the plug-in made something else of an option (a size no channel\n"
    "has, fps=0, an unknown rate control mode) or the simulated camera does nothing with it.\n"
    "\n"
    "An output file that exists is overwritten with -y, never with -n, and otherwise only\n"
    "when the answer to the question on a terminal is yes. Nothing is created or truncated\n"
    "before the first frame: a capture that fails before leaves every file as it was.\n"
    "\n"
    "The capture ends at --duration or --frames, whichever comes first (both count stream\n"
    "time and delivered packets, so they also hold with --fast), at Ctrl-C, or when the\n"
    "stream ends. Ctrl-C stops the stream from another thread, as a framework does, and the\n"
    "file is finished and playable; a second Ctrl-C quits at once. Ctrl-C while the stream\n"
    "is still pre-buffering starts it, writes what the pre-buffer held, and stops. MP4 is\n"
    "written in fragments (one at each key frame, none longer than a second) behind an empty\n"
    "moov, so that a capture cut short by a kill or a full disk plays up to its last\n"
    "fragment, as Matroska and MPEG-TS do, and so that it can go into a pipe.\n"
    "\n"
    "--keyframe-interval asks the plug-in for a key frame every SECONDS of video, on top of\n"
    "the GOP that videokeyframeinterval sets. --prebuffer-ms makes the service keep at least\n"
    "MS milliseconds of video, in whole GOPs from a key frame, until the stream starts.\n"
    "\n"
    "With --segment-seconds S the video service starts a new segment every S seconds at a\n"
    "key frame, and each segment goes into its own file: NAME-0001.EXT, NAME-0002.EXT, ...\n"
    "A file keeps one codec configuration: when the stream's parameter sets (or AV1\n"
    "sequence header) change, the capture goes on in a new file with the new one,\n"
    "numbered the same way (NAME.EXT, then NAME-0002.EXT, ...), and a line says so.\n"
    "\n"
    "Several -o record several streams at once, as a recorder does: each through a reader\n"
    "of its own, all on the one main loop, each into files of its own. The n-th --options\n"
    "belongs to the n-th -o; one --options serves them all. --streams N records N streams\n"
    "of the same options into the numbered names of one -o (cam-%02d.mkv: cam-01.mkv,\n"
    "cam-02.mkv, ...). -f, --duration, --frames, --keyframe-interval, --prebuffer-ms,\n"
    "--start-after, --segment-seconds and --source apply to every stream alike. A stream\n"
    "that fails or ends leaves the others recording; the exit status is 0 only when every\n"
    "stream succeeded. The progress line sums the streams and names the worst one; the\n"
    "summary has a line per stream, and --stats-json a \"streams\" list.\n"
    "\n"
    "Progress (frames, frame rate, bit rate, lost frames, restarts) is shown while standard\n"
    "error is a terminal; a summary of what was captured (codec, size and frame rate as the\n"
    "stream's caps give them) follows at the end, on standard output unless the video or the\n"
    "stats go there. Errors are one line on standard error and a non-zero exit status.\n"
    "\n"
    "Examples:\n"
    "  ryx-capture -o capture.mp4 --duration 10 \\\n"
    "      --options 'videocodec=h264&resolution=1280x720&fps=30'\n"
    "  ryx-capture -o - -f mpegts | ffplay -\n"
    "  ryx-capture -o hevc.mkv --frames 100 --fast --options 'videocodec=h265&fps=25'\n"
    "  ryx-capture -o rec.mp4 --duration 30 --segment-seconds 10 --stats-json stats.json\n"
    "  ryx-capture -o pre.mp4 --duration 5 --prebuffer-ms 2000 --start-after 3000\n"
    "  ryx-capture -o main.mkv --options 'videocodec=h265&resolution=1920x1080' \\\n"
    "      -o sub.mp4 --options 'videocodec=h264&resolution=640x360' --duration 60\n"
    "  ryx-capture --streams 8 -o cam-%02d.mkv --duration 60 --options 'resolution=320x240'\n"
    "\n"
    "With --source FILE the video service replays FILE instead of encoding the live\n"
    "picture: Annex-B H.264 or H.265, AV1 in IVF, OBU or Annex B form, MJPEG, or these in\n"
    "MP4, Matroska, MPEG-TS or AVI (ryx-capture's own files too); - reads standard input.\n"
    "Codec, size and frame rate are the file's, every frame of it is written, and each\n"
    "frame keeps its presentation time, so reordered streams (B-frames) play in order.\n"
    "--loop replays it until a limit or Ctrl-C. --verify writes nothing: it replays each\n"
    "--source through the plug-in, decodes the packets with the caps' extradata and the file\n"
    "directly, and prints a verdict per file: PASS when pictures were compared and all are\n"
    "equal and shown at the same times, FAIL with what differs (frame counts, first\n"
    "differing or mis-timed frame, or what in the stream's start the plug-in cannot take),\n"
    "CANNOT CHECK with why FFmpeg gives no pictures of the file to compare with. The exit\n"
    "status is 1 when any file fails, else 3 when any cannot be checked, else 0.\n"
    "  ryx-capture -o replay.mkv --fast --source tests/bitstreams/h264/cars_320x240.h264\n"
    "  ryx-capture --verify --source front.h265 --source back.ivf";

// The analogue-era names of picture sizes, in PAL, the video standard the plug-in asks
// the service for.
struct LegacySize {
  const char *name;
  int width;
  int height;
};
// The names are matched without regard to letter case. 2CIF has the full width of 4CIF but half
// its lines, 704x288, so it is not simply a smaller picture of the same shape.
constexpr LegacySize kLegacySizes[] = {
    {"4CIF", 704, 576}, {"2CIF", 704, 288}, {"CIF", 352, 288},  {"QCIF", 176, 144},
    {"D1", 720, 576},   {"VGA", 640, 480},  {"QVGA", 320, 240},
};

// The plug-in's codec names, and FFmpeg's for the same codecs (as the caps write them).
constexpr const char *kCodecNames[][2] = {
    {"h264", "h264"}, {"h265", "hevc"}, {"av1", "av1"}, {"jpeg", "mjpeg"}};

// Takes plain decimal digits from 0 to G_MAXINT and nothing else: an empty text, a sign, a space,
// trailing letters or a larger number all return false and leave *value as it was. The upper bound
// is what makes the cast to int lossless.
bool parse_int(const char *text, int *value) {
  guint64 number = 0;
  if (!g_ascii_string_to_unsigned(text, 10, 0, G_MAXINT, &number, nullptr)) {
    return false;
  }
  *value = static_cast<int>(number);
  return true;
}

// Tries WIDTHxHEIGHT first and the names second. "1280x720" splits at index 4 into 1280 and 720;
// "1280x" has no height, falls through to the names and matches none. A text that is neither
// leaves width and height as they were, and request_differences compares sizes only when the width
// is above 0.
void parse_size(RequestedVideo *requested) {
  const std::string &text = requested->resolution;
  const size_t x = text.find_first_of("xX");
  int width = 0, height = 0;
  if (x != std::string::npos && parse_int(text.substr(0, x).c_str(), &width) &&
      parse_int(text.substr(x + 1).c_str(), &height)) {
    // Both numbers are written together, after both have parsed, so a half-readable size cannot
    // leave a new width beside an old height.
    requested->width = width;
    requested->height = height;
    return;
  }
  for (const LegacySize &size : kLegacySizes) {
    if (g_ascii_strcasecmp(size.name, text.c_str()) == 0) {
      requested->width = size.width;
      requested->height = size.height;
    }
  }
}

// "30" becomes 30/1 and "30000/1001" keeps both parts. The conditional covers the whole condition:
// without a slash only the first parse counts, with one both parts must parse and the denominator
// must be above 0. "29.97" or "30/0" therefore changes nothing in the request.
void parse_fps(RequestedVideo *requested) {
  const std::string &text = requested->fps;
  const size_t slash = text.find('/');
  int num = 0, den = 1;
  if (slash == std::string::npos ? parse_int(text.c_str(), &num)
                                 : parse_int(text.substr(0, slash).c_str(), &num) &&
                                       parse_int(text.substr(slash + 1).c_str(), &den) && den > 0) {
    requested->fps_num = num;
    requested->fps_den = den;
  }
}

// Four significant digits for people to read: 30000/1001 prints as 29.97 and 30/1 as 30. A
// denominator of 0 prints as 0 instead of dividing. Rates are compared as fractions elsewhere,
// never through this text.
std::string rate_text(int num, int den) {
  char text[32];
  g_snprintf(text, sizeof text, "%.4g", den > 0 ? static_cast<double>(num) / den : 0.0);
  return text;
}

}  // namespace

// Reads the options string for the notices only and never fails: what it cannot read it passes
// over. Every readable name goes into names, in order and with repeats, while only four options
// have their values kept.
RequestedVideo requested_video(const std::string &options) {
  RequestedVideo requested;
  const char *text = options.c_str();
  if (*text == '?') {
    text++;
  }
  // The string is split before anything is unescaped, so an escaped ampersand (%26) inside a value
  // stays part of that value and does not start a new pair.
  g_auto(GStrv) pairs = g_strsplit(text, "&", -1);
  for (gchar **pair = pairs; *pair != nullptr; pair++) {
    // The first equals sign ends the name; later ones belong to the value. A piece without one is
    // skipped and does not show up in names either.
    const char *equals = strchr(*pair, '=');
    if (equals == nullptr) {
      continue;
    }
    g_autofree gchar *key = g_uri_unescape_segment(*pair, equals, nullptr);
    g_autofree gchar *value = g_uri_unescape_segment(equals + 1, nullptr, nullptr);
    // g_uri_unescape_segment returns null for a malformed escape such as %zz, and such a pair is
    // dropped whole, name included.
    if (key != nullptr && value != nullptr) {
      requested.names.emplace_back(key);
      // Names are compared exactly, and a repeated option overwrites the earlier value, so the
      // last one counts.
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
  }
  // Parsed after the loop so that only the final values matter:
  // "resolution=CIF&resolution=640x480" yields 640x480, with no trace of 352x288.
  parse_size(&requested);
  parse_fps(&requested);
  return requested;
}

// Each part is compared only when it was asked for, so a request without options gives an empty
// text. Sizes and rates need readable numbers in the request; a value that parse_size or parse_fps
// could not read is not reported here.
std::string request_differences(const RequestedVideo &requested, const CapturedVideo &captured) {
  std::vector<std::string> differences;
  if (!requested.codec.empty()) {
    for (const auto &names : kCodecNames) {
      // The request uses the plug-in's name and the capture FFmpeg's, so h265 is met by hevc. A
      // name outside kCodecNames matches no row and adds no difference.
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
    // The test above multiplies crosswise in 64 bits, where two int factors cannot overflow. Asked
    // for 30/1 and given 30000/1001, it compares 30 * 1001 = 30030 with 30000 * 1 and reports
    // "fps=30 gave 29.97 fps". A request of fps=0 differs from any real rate and is reported with
    // the rate the stream got.
    differences.push_back("fps=" + requested.fps + " gave " +
                          (captured.fps_num > 0
                               ? rate_text(captured.fps_num, captured.fps_den) + " fps"
                               : std::string("no frame rate")));
  }
  // Whether the mode took effect is not worked out here; the caller must have set
  // bitrate_mode_applied in the captured video before this call.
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

// An exact match over a plain list, which is enough for the few lookups options_left_alone makes.
// The key must not be null, since it is compared with std::string values.
bool ServiceSettings::has(const char *key) const {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// Reads a dictionary in GVariant text form and keeps its keys only: {'rc.mode': <'abr'>} leaves
// the one key rc.mode. Text of another type, or with something after the dictionary, returns
// false.
bool parse_service_settings(const std::string &text, ServiceSettings *settings) {
  g_autoptr(GVariant) map =
      g_variant_parse(G_VARIANT_TYPE_VARDICT, text.c_str(), nullptr, nullptr, nullptr);
  if (map == nullptr) {
    return false;
  }
  // Cleared only once the text has parsed, so a failed call leaves the earlier keys in place. An
  // empty dictionary is a success and ends with no keys.
  settings->keys.clear();
  GVariantIter iter;
  g_variant_iter_init(&iter, map);
  const gchar *key = nullptr;  // borrowed from the map
  // The & in the format lends the key without a copy, so there is nothing to free, and the null
  // pointer skips the value. emplace_back makes the copy that outlives the map.
  while (g_variant_iter_loop(&iter, "{&sv}", &key, nullptr)) {
    settings->keys.emplace_back(key);
  }
  return true;
}

// True when either the stats or a stream's video goes to standard output. capture_options_parse
// refuses both at once for a recording, so there one of them at most is the reason.
bool CaptureOptions::stdout_taken() const {
  return stats_json == "-" || std::any_of(streams.begin(), streams.end(),
                                          [](const StreamSpec &s) { return s.output == "-"; });
}

// Lists the requested options that had no effect on the simulated camera, each once and in the
// order asked for. Without settings, a camera_key in the option table is enough to count as acted
// on; with them, that key must also be among those the service received.
std::string options_left_alone(const RequestedVideo &requested, bool file_replay,
                               const ServiceSettings *settings) {
  std::vector<std::string> names;
  for (const std::string &name : requested.names) {
    const PluginOption *option = plugin_option(name);
    // Names the table does not have are left out, as are names already listed, so
    // "mirror=1&mirror=0" reports mirror once.
    if (option == nullptr || std::find(names.begin(), names.end(), name) != names.end()) {
      continue;
    }
    // These have notices of their own, saying what the stream got instead.
    if (name == "videocodec" || name == "resolution" || name == "fps" ||
        name == "videobitratemode") {
      continue;
    }
    // For the live picture the null test on camera_key comes before has(), which cannot take a
    // null key. An example: videomaxbitrate has the key bitrate, so it is listed when the settings
    // are given and hold no bitrate.
    bool acted_on = false;
    if (file_replay) {
      // A replay has the channel it was asked for, and nothing else of the options.
      acted_on = name == "camera" || name == "overview";
    } else {
      // The plug-in gives a JPEG stream none of the encoder's settings.
      acted_on = option->camera_key != nullptr &&
                 (settings == nullptr || settings->has(option->camera_key));
    }
    if (!acted_on) {
      names.push_back(name);
    }
  }
  std::string text;
  for (const std::string &name : names) {
    text += (text.empty() ? "" : ", ") + name;
  }
  return text;
}

namespace {

// Returns FALSE so that a check can set its error and leave in one statement. The message is taken
// literally, which matters because some contain a percent sign, such as cam-%02d.mkv, that a
// format function would try to fill.
gboolean fail(GError **error, const std::string &message) {
  g_set_error_literal(error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE, message.c_str());
  return FALSE;
}

// The outputs and their options, one stream for each -o (or --streams N of one pattern):
// the n-th --options belongs to the n-th -o, one --options serves them all.
gboolean plan_streams(const std::vector<std::string> &outputs,
                      const std::vector<std::string> &url_options, gint64 stream_count,
                      CaptureOptions *options, GError **error) {
  if (outputs.empty()) {
    return fail(error, "no output file: give -o OUTPUT (see --help)");
  }
  std::vector<std::string> names = outputs;
  // -1 stands for no --streams at all, so 0 is an explicit value and is refused by the range
  // check.
  if (stream_count != -1) {
    // The range is checked while the number is still a 64-bit signed one; the loop and the casts
    // to unsigned below rely on it.
    if (stream_count < 1 || stream_count > kMaxStreams) {
      return fail(error,
                  "--streams takes a number of streams from 1 to " + std::to_string(kMaxStreams));
    }
    // With --streams there is one pattern and at most one --options, so the pairing of n-th with
    // n-th never arises on this path.
    if (outputs.size() != 1 || url_options.size() > 1) {
      return fail(error,
                  "--streams N records N streams of one --options into the numbered names of "
                  "one -o (such as cam-%02d.mkv)");
    }
    // The pattern itself is not an output, so it gives way to the numbered names. Counting starts
    // at 1: three streams of cam-%02d.mkv become cam-01.mkv, cam-02.mkv and cam-03.mkv.
    names.clear();
    for (gint64 n = 1; n <= stream_count; n++) {
      std::string name;
      if (!numbered_output(outputs.front(), static_cast<unsigned>(n), &name, error)) {
        return FALSE;
      }
      names.push_back(name);
    }
    options->stream_count = static_cast<unsigned>(stream_count);
  } else if (url_options.size() > 1 && url_options.size() != outputs.size()) {
    // Two outputs go with none, one or two --options. Three, or two for a single output, have no
    // clear pairing and are refused.
    return fail(error, std::to_string(outputs.size()) + " -o and " +
                           std::to_string(url_options.size()) +
                           " --options: give one --options for every -o, in their order, or "
                           "one for them all");
  }
  // A single name has nothing to collide with. The check runs on the final names, so it covers
  // numbered ones as well as those typed by hand.
  if (names.size() > 1 && !check_distinct_outputs(names, error)) {
    return FALSE;
  }
  options->options = url_options.empty() ? "" : url_options.front();
  for (size_t i = 0; i < names.size(); i++) {
    StreamSpec stream;
    stream.output = names[i];
    // The index stays in range because more than one --options gets this far only when there are
    // as many as outputs. Otherwise every stream takes the shared string, which is empty without
    // --options.
    stream.options = url_options.size() > 1 ? url_options[i] : options->options;
    // Streams are appended to whatever the struct holds, so the caller must pass CaptureOptions
    // whose list is still empty.
    options->streams.push_back(stream);
  }
  return TRUE;
}

// Each output's container: -f's for all, or each one's ending.
gboolean choose_containers(const std::string &format_name, CaptureOptions *options,
                           GError **error) {
  // Stays null without -f, which is what sends each stream to its own file ending below. With -f
  // the ending is not looked at, so any file name will do.
  const Container *named = nullptr;
  if (!format_name.empty()) {
    named = container_named(format_name);
    if (named == nullptr) {
      return fail(error, "-f " + format_name +
                             ": not a container this tool writes (mp4, matroska, mpegts; or mkv, "
                             "ts)");
    }
  }
  for (StreamSpec &stream : options->streams) {
    const Container *container = named;
    if (container == nullptr && stream.output == "-") {
      // Tested before the ending is looked up, so that standard output gets a message about -f and
      // not one about a missing ending.
      return fail(error,
                  "-o - writes to standard output, which has no file ending: choose the "
                  "container with -f (mp4, matroska or mpegts)");
    }
    if (container == nullptr) {
      container = container_of_path(stream.output);
    }
    if (container == nullptr) {
      return fail(error, "cannot tell the container of " + stream.output +
                             ": end it in .mp4, .mkv or .ts, or give -f (mp4, matroska, mpegts)");
    }
    stream.muxer = container->muxer;
  }
  return TRUE;
}

// GLib leaves the array null when the option was not given, and that becomes an empty vector. The
// strings are copied, so the result does not depend on the array being kept.
std::vector<std::string> strings_of(const gchar *const *strings) {
  std::vector<std::string> out;
  for (const gchar *const *s = strings; s != nullptr && *s != nullptr; s++) {
    out.emplace_back(*s);
  }
  return out;
}

}  // namespace

// On TRUE the options are ready to use; on FALSE error is set and the struct may be partly filled,
// so it should not be used for a capture. argc is a copy, but GLib takes the parsed arguments out
// of the caller's own argv array.
gboolean capture_options_parse(int argc, char **argv, CaptureOptions *options, GError **error) {
  // GLib allocates these, and the auto types free them on every return, of which there are many.
  // Anything that has to outlive the call must be copied into std::string first.
  g_auto(GStrv) outputs = nullptr;
  g_auto(GStrv) url_options = nullptr;
  g_auto(GStrv) sources = nullptr;
  g_autofree gchar *format = nullptr;
  g_autofree gchar *stats_json = nullptr;
  g_autofree gchar *plugin = nullptr;
  // The -1 here and for start_after_ms tells "not given" from an explicit 0. For the other numbers
  // 0 is itself the default, meaning no limit or none.
  gint64 frames = 0, stream_count = -1;  // -1: no --streams
  gint prebuffer_ms = 0, start_after_ms = -1;
  gboolean fast = FALSE, quiet = FALSE, verbose = FALSE, loop = FALSE, verify = FALSE;
  gboolean yes = FALSE, no = FALSE, version = FALSE, list_options = FALSE;
  gdouble duration = 0, keyframe_interval = 0, segment = 0;
  // Texts that go on as bytes are FILENAME: a string option would be converted from the
  // locale's character set, and fail on "é" where that is ASCII.
  const GOptionEntry entries[] = {
      {"output", 'o', 0, G_OPTION_ARG_FILENAME_ARRAY, &outputs,
       "File to write (.mp4, .mkv, .ts), or - for standard output; once per stream", "OUTPUT"},
      {"format", 'f', 0, G_OPTION_ARG_STRING, &format,
       "Container: mp4, matroska (mkv) or mpegts (ts); default: by OUTPUT's ending", "FORMAT"},
      {"overwrite", 'y', 0, G_OPTION_ARG_NONE, &yes, "Overwrite output files without asking",
       nullptr},
      {"no-overwrite", 'n', 0, G_OPTION_ARG_NONE, &no,
       "Never overwrite output files: exit if one exists", nullptr},
      {"options", 0, 0, G_OPTION_ARG_FILENAME_ARRAY, &url_options,
       "The plug-in's options, e.g. 'videocodec=h265&fps=25' (default: none); the n-th for the "
       "n-th -o, or one for all",
       "OPTIONS"},
      {"streams", 0, 0, G_OPTION_ARG_INT64, &stream_count,
       "Record N streams of the same options into the numbered names of one -o, such as "
       "cam-%02d.mkv",
       "N"},
      {"list-options", 0, 0, G_OPTION_ARG_NONE, &list_options,
       "List the plug-in's options with their types, defaults and values", nullptr},
      {"duration", 0, 0, G_OPTION_ARG_DOUBLE, &duration,
       "Stop each stream after this much video (default: 0, no limit)", "SECONDS"},
      {"frames", 0, 0, G_OPTION_ARG_INT64, &frames,
       "Stop each stream after this many frames (default: 0, no limit)", "N"},
      {"fast", 0, 0, G_OPTION_ARG_NONE, &fast,
       "Encode or replay as fast as the capture takes frames, losing none, instead of in real "
       "time",
       nullptr},
      {"keyframe-interval", 0, 0, G_OPTION_ARG_DOUBLE, &keyframe_interval,
       "Request a key frame every SECONDS of video, in every stream (default: 0, none)", "SECONDS"},
      {"prebuffer-ms", 0, 0, G_OPTION_ARG_INT, &prebuffer_ms,
       "Create every stream pre-buffering at least MS milliseconds, in whole GOPs, and start it "
       "later (default: 0, none)",
       "MS"},
      {"start-after", 0, 0, G_OPTION_ARG_INT, &start_after_ms,
       "With --prebuffer-ms: start each stream MS milliseconds after its setup (default: the "
       "pre-buffer time)",
       "MS"},
      {"segment-seconds", 0, 0, G_OPTION_ARG_DOUBLE, &segment,
       "Start a new segment, and a new file, every S seconds in every stream (default: 0, one "
       "file)",
       "S"},
      {"stats-json", 0, 0, G_OPTION_ARG_FILENAME, &stats_json,
       "Write frames, key frames, lost frames, restarts, bytes and duration, in all and per "
       "stream, as JSON to FILE (- for standard output)",
       "FILE"},
      {"plugin", 0, 0, G_OPTION_ARG_FILENAME, &plugin,
       "Reader plug-in to load (default: the libryx-reader.so.0 built or installed with the "
       "tool)",
       "PATH"},
      {"quiet", 'q', 0, G_OPTION_ARG_NONE, &quiet,
       "No progress, no summary, no notices and none of the plug-in's informational messages",
       nullptr},
      {"verbose", 'v', 0, G_OPTION_ARG_NONE, &verbose,
       "Show FFmpeg's log (demuxers, decoders, encoders) and the plug-in's messages", nullptr},
      {"source", 0, 0, G_OPTION_ARG_FILENAME_ARRAY, &sources,
       "Replay FILE (- for standard input) instead of the live picture, into every stream "
       "(with --verify: may be given more than once)",
       "FILE"},
      {"loop", 0, 0, G_OPTION_ARG_NONE, &loop, "With --source: replay the file over and over",
       nullptr},
      {"verify", 0, 0, G_OPTION_ARG_NONE, &verify,
       "Check that each --source decodes through the plug-in to the file's pictures", nullptr},
      {"version", 0, 0, G_OPTION_ARG_NONE, &version, "Show the version and exit", nullptr},
      {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr}};

  g_autoptr(GOptionContext) context = g_option_context_new("-o OUTPUT [-o OUTPUT ...]");
  g_option_context_set_summary(context, kSummary);
  g_option_context_set_description(context, kDescription);
  g_option_context_add_main_entries(context, entries, nullptr);
  // --help does not come back from this call: GLib prints the text and exits. Otherwise the
  // outcome is kept and looked at only after the copies below.
  const gboolean parsed = g_option_context_parse(context, &argc, &argv, error);

  auto text_of = [](const gchar *text) { return std::string(text ? text : ""); };
  const std::vector<std::string> output_names = strings_of(outputs);
  const std::vector<std::string> option_strings = strings_of(url_options);
  const std::string format_name = text_of(format);
  options->stats_json = text_of(stats_json);
  // The stats file, plugin path and sources are set even when parsing failed, so the plugin falls
  // back to the default path there too. The remaining fields are touched only after a successful
  // parse.
  options->plugin = plugin ? text_of(plugin) : default_plugin_path();
  options->sources = strings_of(sources);
  if (!parsed) {
    return FALSE;
  }
  options->duration_s = duration;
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
  options->version = version;
  options->list_options = list_options;
  // With both -y and -n this briefly says kYes; the check on the pair further down then refuses
  // the command line.
  options->overwrite = yes ? Overwrite::kYes : no ? Overwrite::kNever : Overwrite::kAsk;

  // GLib has removed the options it knows, so anything after the program name is a stray word:
  // "ryx-capture out.mp4" without -o ends here.
  if (argc > 1) {
    g_set_error(error, G_OPTION_ERROR, G_OPTION_ERROR_UNKNOWN_OPTION, "unexpected argument %s",
                argv[1]);
    return FALSE;
  }
  // These two need no output, so they return before the checks that would ask for one;
  // --list-options works alone.
  if (version || list_options) {
    return TRUE;
  }
  if (yes && no) {
    return fail(error, "-y and -n exclude each other");
  }
  // Worked out once because three rules need it: --verify, --loop and several streams each read a
  // source more than once, and a pipe can be read only once.
  const bool pipe_source =
      std::any_of(options->sources.begin(), options->sources.end(),
                  [](const std::string &source) { return source_is_pipe(source); });
  // Verification has rules of its own and returns from inside this block, so plan_streams and
  // choose_containers do not run and no StreamSpec is added.
  if (verify) {
    if (options->sources.empty()) {
      return fail(error, "--verify needs at least one --source FILE");
    }
    if (!output_names.empty() || loop || stream_count != -1) {
      return fail(error,
                  "--verify writes no output and replays each file once: no -o, no --loop, no "
                  "--streams");
    }
    if (option_strings.size() > 1) {
      return fail(error, "--verify replays every file with one --options");
    }
    if (pipe_source) {
      return fail(error,
                  "--verify reads each file twice, which a pipe (such as standard input) "
                  "cannot give");
    }
    // plan_streams sets this field for a recording; here it has to be done by hand.
    options->options = option_strings.empty() ? "" : option_strings.front();
    return TRUE;
  }
  if (options->sources.size() > 1) {
    return fail(error, "one --source at a time, except with --verify");
  }
  if (loop && options->sources.empty()) {
    return fail(error, "--loop needs --source FILE");
  }
  if (loop && pipe_source) {
    return fail(error,
                "--loop replays a file from its start, which a pipe (such as standard input) "
                "cannot");
  }
  // The order matters: choose_containers goes through the streams that plan_streams has added. If
  // the first fails the second is skipped, so the error is not set twice.
  if (!plan_streams(output_names, option_strings, stream_count, options, error) ||
      !choose_containers(format_name, options, error)) {
    return FALSE;
  }
  // Has to follow plan_streams, because --streams N makes several streams out of one -o and only
  // the finished list shows how many there are.
  if (pipe_source && options->streams.size() > 1) {
    return fail(error,
                "every stream replays the --source from its start, which a pipe (such as "
                "standard input) gives once: one -o with it");
  }
  // Looks at the streams alone. stdout_taken would also be true for --stats-json -, and the checks
  // below need to tell the two apart.
  const bool to_stdout = std::any_of(options->streams.begin(), options->streams.end(),
                                     [](const StreamSpec &s) { return s.output == "-"; });
  if (to_stdout && segment > 0) {
    return fail(error,
                "--segment-seconds writes a file per segment, which standard output cannot take");
  }
  if (to_stdout && options->stats_json == "-") {
    return fail(error, "-o - and --stats-json - would both write to standard output");
  }
  // Infinity passes the comparison with 0, so isfinite is needed to refuse it; NaN is refused as
  // well. The interval and segment checks are built the same way.
  if (!(std::isfinite(duration) && duration >= 0)) {
    return fail(error, "--duration must be a number of seconds, 0 or more");
  }
  // options->frames is unsigned and was filled before this test; a -1 would stand there as the
  // largest 64-bit number and act as a limit that is never reached.
  if (frames < 0) {
    return fail(error, "--frames must be 0 or more");
  }
  if (!(std::isfinite(keyframe_interval) && keyframe_interval >= 0)) {
    return fail(error, "--keyframe-interval must be a number of seconds, 0 or more");
  }
  if (prebuffer_ms < 0) {
    return fail(error, "--prebuffer-ms must be 0 or more");
  }
  // --start-after 0 with --prebuffer-ms 2000 is accepted, while --start-after 500 without a
  // pre-buffer is refused. -1 passes because it is the value for an option not given.
  if (start_after_ms < -1 || (start_after_ms >= 0 && prebuffer_ms == 0)) {
    return fail(error, "--start-after takes milliseconds, 0 or more, and needs --prebuffer-ms");
  }
  // The service takes segment lengths in whole milliseconds, in 32 bits.
  if (!(std::isfinite(segment) && segment >= 0 && segment * 1000 <= G_MAXUINT32)) {
    // The limit is 4294967295 ms, about 49.7 days: 4294967 seconds still pass, 4294968 do not. The
    // product is a double, so it cannot wrap around before the comparison.
    return fail(error, "--segment-seconds must be a number of seconds, 0 or more");
  }
  // 0.0005 seconds is half a millisecond and would come to 0 in whole milliseconds. An exact 0 is
  // let through, since it means one file without segments.
  if (segment > 0 && segment * 1000 < 1) {
    return fail(error, "--segment-seconds must be at least 0.001");
  }
  return TRUE;
}

}  // namespace ryx_capture
