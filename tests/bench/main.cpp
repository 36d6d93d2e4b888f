// main.cpp: ryx-bench, the cost of the frame path and of the plug-in's dispatch, in one
// report: real and synthetic frames against a plain copy of their chunks and against
// FFmpeg's own conversion, one reader through the loaded plug-in, and many readers on
// one main context. `make bench` builds and runs it; --help lists what it takes.
#include <gemla.h>
#include <glib.h>
#include <sys/resource.h>
#include <unistd.h>
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/log.h>
}

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "bench.h"

namespace bench {
namespace {

constexpr double kLargeFrame = 64 * 1024;

void usage() {
  printf(
      "usage: ryx-bench [options]\n"
      "  --quick             5 repetitions, one 1 s run per reader count: a rough look\n"
      "  --reps=N            repetitions of every measurement (default 15)\n"
      "  --only=LIST         some of frames,synthetic,dispatch,scale,recorder\n"
      "  --scale=LIST        reader counts of the scale table (default 1,8,32,64,128)\n"
      "  --seconds=S         length of each scale run (default 3)\n"
      "  --rounds=N          scale runs per reader count, taking turns (default 3)\n"
      "  --recorder=LIST     stream counts of the recorder's load (default 1,8,32,64)\n"
      "  --recorder-seconds=S  stream time of each recorder run (default 10)\n"
      "  --profile=WHAT      loop on one thing for perf or callgrind instead of the report:\n"
      "                      frame:NAME, frame-malloc:NAME, memcpy:NAME, memcpy-pool:NAME,\n"
      "                      takes:NAME, allocs:NAME (all hot; NAME a stream of the report or\n"
      "                      synthetic-SIZE), scale:N\n"
      "  --profile-seconds=S how long --profile loops (default 10)\n"
      "  --perf-ctl=FIFO     perf record --control=fifo:FIFO -D -1: sample only the main loop\n"
      "                      of --profile=scale:N\n"
      "  --plugin=PATH       the plug-in to load (default: the one built with the bench)\n");
}

// Entries that atoi does not turn into a positive number are dropped without a message, so
// "1,x,0,8" gives {1, 8} and "x" gives an empty list. Order and duplicates are kept. The order
// matters to the recorder table, which takes its first row as the base for growth.
std::vector<int> parse_list(const char *text) {
  std::vector<int> out;
  gchar **parts = g_strsplit(text, ",", -1);
  for (gchar **p = parts; *p != nullptr; p++) {
    if (atoi(*p) > 0) {
      out.push_back(atoi(*p));
    }
  }
  // The numbers were copied out as ints, so the array and its strings can go together here.
  g_strfreev(parts);
  return out;
}

// Arguments apply from left to right and later ones overwrite earlier ones: "--quick --reps=20"
// runs 20 repetitions, while "--reps=20 --quick" runs 5. A number that fails its check falls
// through the chain to the last branch, so "--reps=0" is reported as an unknown option and ends
// the program with status 2.
bool parse(int argc, char **argv, Options *options) {
  options->plugin = RYX_READER_LIBRARY;
  for (int i = 1; i < argc; i++) {
    const char *arg = argv[i];
    // Gives the text after "name=", or null if arg is another option. Demanding '=' right after
    // the name keeps prefixes apart: "--recorder-seconds=5" does not match "--recorder", because a
    // '-' stands there, so the order of the branches below does not matter. arg[n] is read only
    // once n characters have matched, so at worst it is the terminating zero.
    auto value = [&](const char *name) -> const char * {
      const size_t n = strlen(name);
      return strncmp(arg, name, n) == 0 && arg[n] == '=' ? arg + n + 1 : nullptr;
    };
    const char *v;
    if (strcmp(arg, "--help") == 0 || strcmp(arg, "-h") == 0) {
      usage();
      exit(0);
    } else if (strcmp(arg, "--quick") == 0) {
      options->quick = true;
      options->reps = 5;
      options->scale_seconds = 1;
      options->scale_rounds = 1;
      options->recorder_seconds = 3;
    } else if ((v = value("--reps")) != nullptr && atoi(v) > 0) {
      options->reps = atoi(v);
    } else if ((v = value("--only")) != nullptr) {
      // Commas on both ends let each name be searched as a whole word: "frames,scale" becomes
      // ",frames,scale,". All five flags are assigned, so a section left out of the list is
      // switched off, and a name that matches no section is ignored.
      const std::string list = std::string(",") + v + ",";
      options->frames = list.find(",frames,") != std::string::npos;
      options->synthetic = list.find(",synthetic,") != std::string::npos;
      options->dispatch = list.find(",dispatch,") != std::string::npos;
      options->scale = list.find(",scale,") != std::string::npos;
      options->recorder = list.find(",recorder,") != std::string::npos;
    } else if ((v = value("--scale")) != nullptr) {
      options->scale_n = parse_list(v);
    } else if ((v = value("--seconds")) != nullptr && atof(v) > 0) {
      options->scale_seconds = atof(v);
    } else if ((v = value("--rounds")) != nullptr && atoi(v) > 0) {
      options->scale_rounds = atoi(v);
    } else if ((v = value("--recorder")) != nullptr) {
      options->recorder_n = parse_list(v);
    } else if ((v = value("--recorder-seconds")) != nullptr && atof(v) >= 1) {
      // The lower bound is a full second here, unlike the other durations, which accept any
      // positive value.
      options->recorder_seconds = atof(v);
    } else if ((v = value("--profile")) != nullptr) {
      options->profile = v;
    } else if ((v = value("--profile-seconds")) != nullptr && atof(v) > 0) {
      options->profile_seconds = atof(v);
    } else if ((v = value("--perf-ctl")) != nullptr) {
      options->perf_ctl = v;
    } else if ((v = value("--plugin")) != nullptr) {
      options->plugin = v;
    } else {
      fprintf(stderr, "ryx-bench: unknown option %s (--help lists them)\n", arg);
      return false;
    }
  }
  return true;
}

// Two pipes per stream: the soft limit of 1024 open files would stop at about 254 readers.
void raise_file_limit() {
  // Raising the soft limit up to the hard one needs no privilege. A failure is ignored: the run
  // goes on with the limit it has.
  rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// Takes the first "model name" line of /proc/cpuinfo; a kernel that prints no such line leads to
// the fallback text.
std::string cpu_model() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    // rfind with position 0 can match at the start of the line alone, which makes it a prefix test
    // that does not scan the rest.
    if (line.rfind("model name", 0) == 0) {
      // The 2 skips the colon and the space after it.
      return line.substr(line.find(':') + 2);
    }
  }
  return "unknown CPU";
}

// The first three fields are the 1, 5 and 15 minute averages. They stay text because they are only
// printed; if the file cannot be read they are empty.
std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

std::string ns(const Summary &s) {
  char text[64];
  snprintf(text, sizeof text, "%.0f [%.0f-%.0f]", s.median, s.min, s.max);
  return text;
}

std::string ratio(const Summary &s) {
  char text[64];
  snprintf(text, sizeof text, "%.2f [%.2f-%.2f]", s.median, s.min, s.max);
  return text;
}

std::string size_text(double bytes) {
  char text[32];
  if (bytes >= 1024 * 1024) {
    snprintf(text, sizeof text, "%.1f MB", bytes / (1024 * 1024));
  } else if (bytes >= 10 * 1024) {
    snprintf(text, sizeof text, "%.0f kB", bytes / 1024);
  } else if (bytes >= 1024) {
    snprintf(text, sizeof text, "%.1f kB", bytes / 1024);
  } else {
    snprintf(text, sizeof text, "%.0f B", bytes);
  }
  return text;
}

// The stream is borrowed from the vector in run(), which must neither grow nor be reordered while
// results exist. The dispatch table also finds a stream's result by comparing this address.
struct FrameResult {
  const Stream *stream;
  Measured hot;
  Measured cold;
};

// The spread of a measurement: (max - min) / median of its repetitions.
std::vector<double> spreads;
// A median of zero is skipped because it would be the divisor. With min 90, median 100 and max 120
// the entry is 0.3; run() sorts the entries at the end and prints their median as a percentage,
// the report's figure for noise.
void note_spread(const Summary &s) {
  if (s.median > 0) {
    spreads.push_back((s.max - s.min) / s.median);
  }
}

void print_frames_header() {
  printf("%-50s %6s %7s %4s  %-22s %5s  %-22s %5s  %-21s  %-17s  %-17s  %-9s %-11s\n", "stream",
         "frames", "mean", "", "frame path, pool", "GB/s", "memcpy of the chunks", "GB/s",
         "FFmpeg's conversion", "pool / memcpy", "pool / FFmpeg", "av_malloc", "memcpy>pool");
}

// Prints one half of a stream's pair of rows. The cold row leaves name, frame count and mean size
// blank, so it has to follow the hot row of the same stream directly. Printing also records the
// spreads of the pool and memcpy timings, so a row printed twice would count twice in the noise
// figure.
void print_frames_row(const FrameResult &r, bool cold) {
  const Measured &m = cold ? r.cold : r.hot;
  const Summary pool = m.per_frame(kPool);
  const Summary copy = m.per_frame(kMemcpy);
  note_spread(pool);
  note_spread(copy);
  std::string ffmpeg = "-";
  std::string vs_ffmpeg = "-";
  // Streams without a muxer measurement keep the dashes in both FFmpeg columns; the muxer figures
  // may be read only when the variant was run.
  if (m.has[kMuxAnnexB]) {
    ffmpeg = ns(m.ffmpeg());
    vs_ffmpeg = ratio(m.ratio_to_ffmpeg(kPool));
  }
  char malloc_text[32];
  snprintf(malloc_text, sizeof malloc_text, "%.0f", m.per_frame(kMalloc).median);
  char pool_copy[32];
  snprintf(pool_copy, sizeof pool_copy, "%.0f", m.per_frame(kMemcpyPool).median);
  printf("%-50s %6s %7s %4s  %-22s %5.1f  %-22s %5.1f  %-21s  %-17s  %-17s  %-9s %-11s\n",
         cold ? "" : r.stream->name.c_str(),
         cold ? "" : std::to_string(r.stream->units.size()).c_str(),
         cold ? "" : size_text(r.stream->mean_frame()).c_str(), cold ? "cold" : "hot",
         ns(pool).c_str(), m.gbps(kPool), ns(copy).c_str(), m.gbps(kMemcpy), ffmpeg.c_str(),
         ratio(m.ratio(kPool, kMemcpy)).c_str(), vs_ffmpeg.c_str(), malloc_text, pool_copy);
}

// Keeps the size rather than a pointer to the stream, because each synthetic stream is gone at the
// end of its loop pass in run().
struct SyntheticResult {
  size_t size;
  Measured hot;
  Measured cold;
};

// Steps of about 2 to 2.5 times spread the points evenly on a logarithmic scale, so small frames,
// where the fixed cost shows, have as many points in the fit as large ones.
const size_t kSyntheticSizes[] = {100,    200,    500,         1000,        2000,
                                  5000,   10000,  20000,       50000,       100000,
                                  200000, 500000, 1000 * 1000, 2000 * 1000, 4000 * 1000};

// Aims at 1 MiB of frames per stream, within 4 to 64 frames: 100 bytes would give 10485 and is cut
// to 64, 20000 gives 52, and 4000000 gives 0 and is raised to 4. The template argument makes the
// limits size_t, the type of the quotient.
int synthetic_frames(size_t size) {
  return static_cast<int>(std::clamp<size_t>((1024 * 1024) / size, 4, 64));
}

// Builds one point per frame size, with the size as x and the variant's median time per frame as
// y. The variant must be among those run() measured for the synthetic streams.
Fit fit_of(const std::vector<SyntheticResult> &results, Variant v, bool cold) {
  std::vector<double> x;
  std::vector<double> y;
  for (const SyntheticResult &r : results) {
    x.push_back(double(r.size));
    y.push_back((cold ? r.cold : r.hot).per_frame(v).median);
  }
  return fit_cost(x, y);
}

void print_fit(const char *what, const Fit &fit) {
  printf("  %-34s a = %6.0f ns   b = %7.4f ns/B (%5.1f GB/s)\n", what, fit.a, fit.b,
         fit.b > 0 ? 1 / fit.b : 0.0);
}

// Matches the full name and returns the address of the element itself, valid only while the vector
// does not reallocate; null if no stream has that name.
const Stream *find_stream(const std::vector<Stream> &streams, const std::string &name) {
  for (const Stream &s : streams) {
    if (s.name == name) {
      return &s;
    }
  }
  return nullptr;
}

// Splits the option at its first colon: "frame:x264 1920x1080" gives the kind "frame" and the name
// "x264 1920x1080". Without a colon the whole text is the kind and the name is empty. The result
// is the program's exit status: 0 after a profile, 2 for an unknown stream or kind.
int profile(const Options &options, std::vector<Stream> &streams) {
  const std::string &what = options.profile;
  const size_t colon = what.find(':');
  const std::string kind = what.substr(0, colon);
  const std::string name = colon == std::string::npos ? "" : what.substr(colon + 1);
  if (kind == "scale") {
    const Stream *s = find_stream(streams, "x264 1920x1080");
    ScaleRow row = measure_scale(atoi(name.c_str()), *s, options, true);
    printf("%d readers: %.1f us CPU per frame, %.2f polls and %.2f wakeups per frame, %" PRIu64
           " lost\n",
           row.readers, row.cpu_us, row.polls, row.wakeups, row.lost);
    return 0;
  }
  // Declared outside the branch that fills it because s may point at it until the profile has
  // ended.
  Stream synthetic;
  const Stream *s = nullptr;
  if (name.rfind("synthetic-", 0) == 0) {
    // The 10 is the length of "synthetic-". "synthetic-5000" gives frames of 5000 bytes, 64 of
    // them after the clamp.
    const size_t size = strtoull(name.c_str() + 10, nullptr, 10);
    synthetic = synthetic_h264(size, synthetic_frames(size));
    s = &synthetic;
  } else {
    s = find_stream(streams, name);
  }
  if (s == nullptr) {
    fprintf(stderr, "ryx-bench: no stream %s\n", name.c_str());
    return 2;
  }
  // Left unset on purpose: each branch below either assigns it or returns before it is used.
  Variant v;
  if (kind == "frame") {
    v = kPool;
  } else if (kind == "frame-malloc") {
    v = kMalloc;
  } else if (kind == "memcpy") {
    v = kMemcpy;
  } else if (kind == "memcpy-pool") {
    v = kMemcpyPool;
  } else if (kind == "takes") {
    v = kTakes;
  } else if (kind == "allocs") {
    v = kApiAllocs;
  } else {
    fprintf(stderr, "ryx-bench: cannot profile %s\n", what.c_str());
    return 2;
  }
  // Created after the last error return, so those paths have no pool to free.
  Gemla *gemla = gemla_create();
  profile_frames(*s, v, options, gemla);
  gemla_free(gemla);
  return 0;
}

// Breaks each line of text after commas so that no line is longer than width; the
// continuation lines start with indent.
std::string wrap(const std::string &text, size_t width, const std::string &indent) {
  std::string out;
  size_t start = 0;
  while (start < text.size()) {
    // With no further newline end is npos; substr then takes the rest of the text, and start moves
    // to the end, which stops the outer loop. Text that ends in a newline therefore yields no
    // extra empty line.
    size_t end = text.find('\n', start);
    std::string line = text.substr(start, end - start);
    start = end == std::string::npos ? text.size() : end + 1;
    while (line.size() > width) {
      size_t cut = line.rfind(", ", width);
      // A line with no usable comma is left too long rather than broken inside a name. The second
      // test guarantees progress: a cut past the indent removes more characters than the new
      // indent adds, so the loop must end.
      if (cut == std::string::npos || cut <= indent.size()) {
        break;
      }
      // The comma stays on the finished line and the space after it is dropped, since the indent
      // takes its place.
      out += line.substr(0, cut + 1) + "\n";
      line = indent + line.substr(cut + 2);
    }
    out += line + "\n";
  }
  return out;
}

const char *verdict(bool met) {
  return met ? "met" : "NOT MET";
}

// Measures section by section, keeps the results and judges the targets from them at the end. The
// exit status is 2 for bad options and 0 after a full report, even if a target reads NOT MET, so a
// script has to read the text to learn that.
int run(int argc, char **argv) {
  Options options;
  if (!parse(argc, argv, &options)) {
    return 2;
  }
  // Has to come before any reader is opened, because the limit is checked whenever a descriptor is
  // created.
  raise_file_limit();
  av_log_set_level(AV_LOG_ERROR);
  install_main_context_counters();
  // Taken before anything is encoded or measured, so the figure shows what else the machine was
  // doing and not the bench's own load.
  const std::string load_before = load_average();
  const int64_t started = now_ns();

  // The vector is complete before the first measurement. FrameResult, DispatchResult and hd hold
  // addresses of its elements, so adding a stream after that point would leave them dangling.
  std::vector<Stream> streams = load_bitstreams();
  struct Encoded {
    const char *name;
    int width, height;
    int64_t bit_rate;
  };
  // A camera's 1080p and 4K streams at 30 frames per second: about 84 kB and 250 kB per
  // frame.
  for (const Encoded &e : {Encoded{"x264 1920x1080", 1920, 1080, 24000000},
                           Encoded{"x264 3840x2160", 3840, 2160, 70000000}}) {
    std::string error;
    Stream s = encode_h264(e.name, e.width, e.height, 30, e.bit_rate, &error);
    // An encoding that yields no frames only removes that stream. Without the 1080p one the scale
    // table further down is skipped as well, since it feeds that stream to its readers.
    if (s.units.empty()) {
      fprintf(stderr, "ryx-bench: %s: %s; left out\n", e.name, error.c_str());
      continue;
    }
    streams.push_back(std::move(s));
  }
  for (Stream &s : streams) {
    std::string error;
    // A failure here is reported but keeps the stream in the list: the frame path and the plain
    // copies can still be timed.
    if (!prepare_stream(&s, &error)) {
      fprintf(stderr, "ryx-bench: %s: no FFmpeg comparison: %s\n", s.name.c_str(), error.c_str());
    }
  }
  // Comes after the streams are loaded, encoded and prepared because the profile looks them up by
  // name, and before the report, which it replaces.
  if (!options.profile.empty()) {
    return profile(options, streams);
  }

  char host[256] = "";
  gethostname(host, sizeof host - 1);
  printf("ryx-bench: %s, %ld CPUs, last-level cache %ld MB; load average %s at the start\n",
         cpu_model().c_str(), sysconf(_SC_NPROCESSORS_ONLN), static_cast<long>(llc_bytes() >> 20),
         load_before.c_str());
  // The FFmpeg versions are macros fixed when the bench was compiled, while the GLib numbers are
  // variables read from the library loaded at run time.
  printf("FFmpeg: libavcodec %s, libavformat %s; GLib %u.%u.%u; %d repetitions%s\n",
         AV_STRINGIFY(LIBAVCODEC_VERSION), AV_STRINGIFY(LIBAVFORMAT_VERSION), glib_major_version,
         glib_minor_version, glib_micro_version, options.reps, options.quick ? " (--quick)" : "");
  printf(
      "Times are medians over the repetitions with their [min-max]; variants take turns on every "
      "batch, in a random order.\nhot: each batch converted right after it was built (256 kB at "
      "most, in the cache); cold: after reading %zu MB between building and converting.\n",
      flush_bytes() >> 20);

  // Stays empty if the section is switched off. The dispatch table then shows "-" for the frame
  // path, and the targets that need these results are not printed.
  std::vector<FrameResult> frame_results;
  if (options.frames) {
    printf(
        "\n== Frame path: util_ryx2av_create_buffer + util_ryx2av_create_packet + free, per "
        "frame ==\n"
        "memcpy: the same chunks into one kept destination. FFmpeg's conversion: its MP4 muxer "
        "fed the Annex-B\nframes and header, minus the same muxer fed our packets and record "
        "(into a discarding AVIO).\nRatios are taken in each repetition; av_malloc: the frame "
        "path without the pool; memcpy>pool: the same copy\ninto a pool block of the frame's "
        "size (ns, medians).\n\n");
    print_frames_header();
    for (const Stream &s : streams) {
      std::vector<Variant> variants = {kPool, kMalloc, kMemcpy, kMemcpyPool};
      // The two muxer variants go in together because FFmpeg's conversion is the difference
      // between them; one alone gives no figure.
      if (!s.payloads.empty()) {
        variants.push_back(kMuxAnnexB);
        variants.push_back(kMuxOurs);
      }
      // A new pool per stream, so blocks left from one stream's frame sizes do not serve the next.
      // The hot and cold runs of a stream share it.
      Gemla *gemla = gemla_create();
      // Braced initialisers are evaluated from left to right, so the hot measurement runs before
      // the cold one; a parenthesised call would not fix that order.
      FrameResult r{&s, measure_frames(s, variants, false, options.reps, gemla),
                    measure_frames(s, variants, true, options.reps, gemla)};
      gemla_free(gemla);
      print_frames_row(r, false);
      print_frames_row(r, true);
      // Shows each pair of rows as soon as it is ready, even if the output goes to a pipe or a
      // file, where stdout is fully buffered.
      fflush(stdout);
      frame_results.push_back(std::move(r));
    }
    // Weighted by frames, not averaged over streams: 100 frames at 2 calls and 300 frames at 4
    // calls give 1400 / 400 = 3.5, not 3.
    double pool_heap = 0, malloc_heap = 0, frames = 0;
    for (const FrameResult &r : frame_results) {
      pool_heap += r.hot.heap_per_frame[kPool] * double(r.hot.frames);
      malloc_heap += r.hot.heap_per_frame[kMalloc] * double(r.hot.frames);
      frames += double(r.hot.frames);
    }
    printf(
        "\nHeap calls per frame (malloc, calloc, realloc and the aligned allocations, counted by "
        "interposing them\nin this executable): %.2f with the pool, %.2f with av_malloc.\n",
        pool_heap / frames, malloc_heap / frames);
  }

  std::vector<SyntheticResult> synthetic;
  if (options.synthetic) {
    printf(
        "\n== Frame path by frame size: synthetic H.264 P-frames, one slice behind a 4-byte start "
        "code, 64 kB chunks ==\n"
        "takes: only the stand-in's ryx_frame_take_chunk calls of each frame; FFmpeg allocs: only "
        "av_buffer_create,\nav_packet_alloc and av_packet_free, the allocations the API requires "
        "(both are part of the frame path's time).\n\n");
    printf("%9s %4s  %-22s %-22s %-22s %-16s %-16s %-17s %-11s\n", "size", "", "frame path, pool",
           "frame path, av_malloc", "memcpy of the chunks", "takes", "FFmpeg allocs",
           "pool / memcpy", "heap/frame");
    // One pool serves all sizes here, unlike in the table of real streams, so later sizes meet a
    // pool that earlier ones have used.
    Gemla *gemla = gemla_create();
    for (size_t size : kSyntheticSizes) {
      Stream s = synthetic_h264(size, synthetic_frames(size));
      const std::vector<Variant> variants = {kPool, kMalloc, kMemcpy, kTakes, kApiAllocs};
      SyntheticResult r{size, measure_frames(s, variants, false, options.reps, gemla),
                        measure_frames(s, variants, true, options.reps, gemla)};
      for (bool cold : {false, true}) {
        const Measured &m = cold ? r.cold : r.hot;
        char heap[32];
        snprintf(heap, sizeof heap, "%.1f / %.1f", m.heap_per_frame[kPool],
                 m.heap_per_frame[kMalloc]);
        printf("%9s %4s  %-22s %-22s %-22s %-16s %-16s %-17s %-11s\n",
               cold ? "" : size_text(double(size)).c_str(), cold ? "cold" : "hot",
               ns(m.per_frame(kPool)).c_str(), ns(m.per_frame(kMalloc)).c_str(),
               ns(m.per_frame(kMemcpy)).c_str(), ns(m.per_frame(kTakes)).c_str(),
               ns(m.per_frame(kApiAllocs)).c_str(), ratio(m.ratio(kPool, kMemcpy)).c_str(), heap);
        note_spread(m.per_frame(kPool));
      }
      fflush(stdout);
      synthetic.push_back(std::move(r));
    }
    gemla_free(gemla);
    // The weights make relative errors count: a miss of 10 % weighs the same at 100 B as at 4 MB.
    // Without them the largest frames would decide the line, and the fixed cost a would be lost in
    // their noise.
    printf("\nLeast squares of ns = a + b * bytes over 100 B to 4 MB (weighted by 1/ns^2):\n");
    for (bool cold : {false, true}) {
      printf(" %s\n", cold ? "cold" : "hot");
      print_fit("frame path, pool", fit_of(synthetic, kPool, cold));
      print_fit("frame path, av_malloc", fit_of(synthetic, kMalloc, cold));
      print_fit("memcpy of the chunks", fit_of(synthetic, kMemcpy, cold));
      print_fit("takes (stand-in)", fit_of(synthetic, kTakes, cold));
      print_fit("FFmpeg allocs", fit_of(synthetic, kApiAllocs, cold));
    }
  }

  struct DispatchResult {
    const Stream *stream;
    DispatchRow row;
  };
  std::vector<DispatchResult> dispatch;
  if (options.dispatch) {
    printf(
        "\n== Dispatch through the loaded plug-in: one reader on the default main context, "
        "frames queued beforehand ==\n"
        "whole: main-context iterations per delivered frame; bare: the same loop with a bare "
        "source that takes the\nbuffer, its chunks and hands it back (the stand-in and GLib); "
        "plug-in: whole - bare in each repetition.\n\n");
    printf("%-50s %-22s %-22s %-22s %-10s %6s %8s %6s %-11s\n", "stream", "whole ns/frame",
           "bare ns/frame", "plug-in ns/frame", "frame path", "polls", "wakeups", "iter.",
           "heap calls");
    for (const Stream &s : streams) {
      DispatchRow row = measure_dispatch(s, options);
      // Zero stands for "not measured" and prints as "-". Streams are matched by address, which
      // works because both sections walk the same vector.
      double convert = 0;
      for (const FrameResult &r : frame_results) {
        if (r.stream == &s) {
          convert = r.hot.per_frame(kPool).median;
        }
      }
      char heap[32];
      snprintf(heap, sizeof heap, "%.1f / %.1f", row.heap, row.bare_heap);
      char convert_text[16] = "-";
      if (convert > 0) {
        snprintf(convert_text, sizeof convert_text, "%.0f", convert);
      }
      printf("%-50s %-22s %-22s %-22s %-10s %6.2f %8.2f %6.2f %-11s\n", s.name.c_str(),
             ns(row.plugin).c_str(), ns(row.bare).c_str(), ns(row.own).c_str(), convert_text,
             row.polls, row.wakeups, row.iterations, heap);
      note_spread(row.plugin);
      fflush(stdout);
      dispatch.push_back({&s, row});
    }
    printf(
        "frame path: the hot pool figure of the first table; polls, wakeups (writes to the "
        "context's wakeup fd),\niterations and heap calls (plug-in / bare) per delivered frame.\n");
  }

  std::vector<ScaleRow> scale;
  // Null if the 1080p encoding was left out above; the section and its targets are then skipped.
  const Stream *hd = find_stream(streams, "x264 1920x1080");
  if (options.scale && hd != nullptr) {
    printf(
        "\n== Many readers on one main context: N readers through the loaded plug-in, each fed 30 "
        "frames/s of %s (%s/frame) ==\n"
        "CPU: the main thread's user + system time (getrusage RUSAGE_THREAD) per delivered frame; "
        "delay: from the push of the\nframe that releases a packet to its delivery (beyond the "
        "one-frame hold-back).\n\n",
        hd->name.c_str(), size_text(hd->mean_frame()).c_str());
    // Rounds take turns over the reader counts, so that a busy moment of the machine
    // does not fall on one count alone; each count shows its median round.
    std::vector<std::vector<ScaleRow>> rounds(options.scale_n.size());
    for (int round = 0; round < options.scale_rounds; round++) {
      for (size_t i = 0; i < options.scale_n.size(); i++) {
        rounds[i].push_back(measure_scale(options.scale_n[i], *hd, options));
      }
    }
    printf("%5s %8s %9s %5s %6s  %-22s %6s %8s %6s  %-22s\n", "N", "frames/N", "delivered", "lost",
           "lost*", "CPU us/frame", "polls", "wakeups", "iter.", "delay us p50/p99/max");
    // Not const, because the runs are sorted in place below.
    for (auto &runs : rounds) {
      std::vector<double> cpu;
      uint64_t delivered = 0, lost = 0, reported = 0;
      for (const ScaleRow &run : runs) {
        cpu.push_back(run.cpu_us);
        delivered += run.delivered;
        lost += run.lost;
        reported += run.reported_lost;
      }
      const Summary s = summarize(cpu);
      std::sort(runs.begin(), runs.end(),
                [](const ScaleRow &a, const ScaleRow &b) { return a.cpu_us < b.cpu_us; });
      // The polls, wakeups and delays all come from this one run, so they belong together. With 3
      // runs it is index 1, with 4 the upper of the middle two. At least one run exists because
      // --rounds accepts only positive numbers.
      ScaleRow row = runs[runs.size() / 2];
      row.cpu_us = s.median;
      // Sums over the rounds, so that a loss outside the median run still shows: 0, 0 and 5 lost
      // frames print as 5.
      row.delivered = delivered;
      row.lost = lost;
      row.reported_lost = reported;
      char cpu_text[48];
      snprintf(cpu_text, sizeof cpu_text, "%.1f [%.1f-%.1f]", s.median, s.min, s.max);
      char delay[48];
      snprintf(delay, sizeof delay, "%.0f / %.0f / %.0f", row.delay_p50_us, row.delay_p99_us,
               row.delay_max_us);
      printf("%5d %8zu %9" PRIu64 " %5" PRIu64 " %6" PRIu64 "  %-22s %6.2f %8.2f %6.2f  %-22s\n",
             row.readers, row.frames_per_reader, row.delivered, row.lost, row.reported_lost,
             cpu_text, row.polls, row.wakeups, row.iterations, delay);
      scale.push_back(row);
    }
    printf(
        "%d run%s of each N; delivered and lost add up all runs, the rest is from the median "
        "run.\n",
        options.scale_rounds, options.scale_rounds == 1 ? "" : "s");
    printf(
        "lost*: what on_frames_lost reported. Each stream of the stand-in holds two pipes (4 fds); "
        "the bench raises its\nopen-file limit from soft to hard (at the common 1024 a process "
        "holds about 254 readers).\n");
  }

  std::vector<RecorderRow> recorder;
  if (options.recorder) {
    printf(
        "\n== A recorder's load through ryx-capture's own code: ryx-capture --streams N of the "
        "simulated camera, 320x240 H.264 at 30 fps, %.0f s of stream time, into Matroska files ==\n"
        "CPU: the main thread's CPU time per delivered frame while every stream runs (the "
        "setups left out; the readers,\nthe tool's muxing and its writes in); lost: what the "
        "plug-in reported lost; dropped: frames the camera found\nno free buffer for; delay: "
        "from the push of the frame that releases a packet to the capture's packet callback\n"
        "(beyond the one-frame hold-back), while every stream runs; growth: CPU per frame against "
        "N = 1.\n\n",
        options.recorder_seconds);
    printf("%5s %9s %9s %5s %7s  %12s %7s %6s  %-24s\n", "N", "expected", "written", "lost",
           "dropped", "CPU us/frame", "growth", "polls", "delay us p50/p99/max");
    for (int n : options.recorder_n) {
      const RecorderRow row = measure_recorder(n, options);
      // The first row is its own base and shows 1.00; later rows divide by it, so 20 us in the
      // first row and 30 us in a later one give 1.50. The row is pushed after this, which is why
      // an empty vector marks the first pass.
      const double base = recorder.empty() ? row.cpu_us : recorder.front().cpu_us;
      char delay[48];
      snprintf(delay, sizeof delay, "%.0f / %.0f / %.0f", row.delay_p50_us, row.delay_p99_us,
               row.delay_max_us);
      printf("%5d %9" PRIu64 " %9" PRIu64 " %5" PRIu64 " %7" PRIu64
             "  %12.1f %7.2f %6.2f  %-24s%s\n",
             row.streams, row.expected, row.frames, row.lost, row.dropped, row.cpu_us,
             base > 0 ? row.cpu_us / base : 0.0, row.polls, delay,
             row.failed ? "  (the capture failed)" : "");
      fflush(stdout);
      recorder.push_back(row);
    }
    printf(
        "expected: 30 frames per second of stream time and stream; written: what the files got "
        "(the capture's stats).\n");
  }

  printf("\n== Targets ==\n");
  if (!frame_results.empty()) {
    // Starts as met and is only ever cleared: one stream above 1.1x, hot or cold, fails the target
    // for all.
    bool large_met = true;
    std::string large;
    for (const FrameResult &r : frame_results) {
      for (bool cold : {false, true}) {
        if (r.stream->mean_frame() >= kLargeFrame) {
          const double vs_copy = (cold ? r.cold : r.hot).ratio(kPool, kMemcpy).median;
          large_met &= vs_copy <= 1.1;
          char text[96];
          snprintf(text, sizeof text, " %s %s %.2f;", r.stream->name.c_str(), cold ? "cold" : "hot",
                   vs_copy);
          large += text;
        }
      }
    }
    // The substr removes the last semicolon. If no stream was large enough the text is empty,
    // size() - 1 wraps to the largest size_t, and substr returns the empty string.
    printf("frames of 64 kB and more at most 1.1x memcpy, hot and cold: %s\n  pool/memcpy:%s\n",
           verdict(large_met), large.substr(0, large.size() - 1).c_str());
    bool ffmpeg_met = true;
    std::string lines;
    for (bool cold : {false, true}) {
      int ahead = 0;
      int compared = 0;
      std::string behind;
      for (const FrameResult &r : frame_results) {
        const Measured &m = cold ? r.cold : r.hot;
        if (!m.has[kMuxAnnexB]) {
          continue;
        }
        compared++;
        const double vs_ffmpeg = m.ratio_to_ffmpeg(kPool).median;
        // FFmpeg's cost is a difference of two timings, so noise can push it to zero or below.
        // Such a ratio says nothing about speed and is not counted as ahead.
        if (vs_ffmpeg > 0 && vs_ffmpeg < 1) {
          ahead++;
        } else {
          const std::string &name = r.stream->name;
          char text[96];
          // Cuts the name after its first slash to shorten the line. A name without one is kept
          // whole, since npos + 1 wraps to 0.
          snprintf(text, sizeof text, "%s %.2f", name.substr(name.find('/') + 1).c_str(),
                   vs_ffmpeg);
          // The separator has to be a comma and a space, because wrap() breaks long lines there.
          behind += behind.empty() ? "" : ", ";
          behind += text;
        }
      }
      ffmpeg_met &= ahead == compared;
      char head[96];
      snprintf(head, sizeof head, "  %s: ahead on %d of %d", cold ? "cold" : "hot", ahead,
               compared);
      lines += head;
      if (!behind.empty()) {
        lines += "; behind (pool/FFmpeg) on:\n    " + behind;
      }
      lines += "\n";
    }
    printf("ahead of FFmpeg's conversion on every H.264/H.265 stream, hot and cold: %s\n%s",
           verdict(ffmpeg_met), wrap(lines, 100, "    ").c_str());
  }
  if (!synthetic.empty()) {
    // The intercept a is the fitted cost at zero bytes, an extrapolation and not a measured frame.
    // The parts printed beside it come from fits of their own over the same sizes.
    const Fit pool = fit_of(synthetic, kPool, false);
    printf(
        "fixed cost under 150 ns hot: %s (a = %.0f ns with the pool; of it the FFmpeg API's "
        "allocations alone %.0f ns, the stand-in's takes %.0f ns)\n",
        verdict(pool.a < 150), pool.a, fit_of(synthetic, kApiAllocs, false).a,
        fit_of(synthetic, kTakes, false).a);
  }
  if (!scale.empty()) {
    // Both point into the scale vector, which no longer grows. If a count was listed twice, the
    // last row with it is used.
    const ScaleRow *at8 = nullptr;
    const ScaleRow *at64 = nullptr;
    bool one_each = true;
    uint64_t lost = 0;
    for (const ScaleRow &row : scale) {
      at8 = row.readers == 8 ? &row : at8;
      at64 = row.readers == 64 ? &row : at64;
      // The margin of 0.05 allows a few extra iterations: 1.04 polls per frame pass, 1.06 at a
      // single N fail the target.
      one_each &= row.polls <= 1.05 && row.wakeups <= 1.05;
      // Adds the frames missing by the bench's own count to those the plug-in reported. The sum
      // may count a frame twice, which does no harm because it is only compared with zero.
      lost += row.lost + row.reported_lost;
    }
    // The ratio needs both counts; a list such as --scale=1,8 leaves this target out instead of
    // failing it.
    if (at8 != nullptr && at64 != nullptr) {
      printf(
          "main-thread CPU per frame at 64 streams at most 1.5x that at 8: %s (%.1f / %.1f = "
          "%.2f)\n",
          verdict(at64->cpu_us <= 1.5 * at8->cpu_us), at64->cpu_us, at8->cpu_us,
          at64->cpu_us / at8->cpu_us);
    }
    printf("one wakeup and one poll per delivered frame at every N: %s\n", verdict(one_each));
    printf("no frame lost at any N: %s\n", verdict(lost == 0));
  }
  for (const RecorderRow &row : recorder) {
    // Other stream counts appear in the table but are not judged. The verdict rests on lost,
    // dropped and failed; the written and expected counts are printed for comparison and do not
    // affect it.
    if (row.streams == 64) {
      printf("recorder: no frame lost at 64 streams in real time: %s (%" PRIu64 " lost, %" PRIu64
             " dropped, %" PRIu64 " of %" PRIu64 " frames written)\n",
             verdict(row.lost == 0 && row.dropped == 0 && !row.failed), row.lost, row.dropped,
             row.frames, row.expected);
    }
  }
  // Sorted for the median, the upper of the middle two if the number is even. It is empty when
  // only the scale or recorder sections ran, as they record no spreads, and then 0 is printed.
  std::sort(spreads.begin(), spreads.end());
  const double spread = spreads.empty() ? 0 : spreads[spreads.size() / 2];
  printf(
      "\nNoise: load average %s at the start, %s at the end; median spread (max-min)/median of the "
      "timings %.0f %%; %.0f s in all",
      load_before.c_str(), load_average().c_str(), spread * 100, double(now_ns() - started) * 1e-9);
  if (logged_warnings() > 0) {
    printf("; %d warnings logged", logged_warnings());
  }
  printf(".\n");
  return 0;
}

}  // namespace
}  // namespace bench

int main(int argc, char **argv) {
  return bench::run(argc, argv);
}
