// capture_replay_test.cpp: ryx-capture with --source and --verify: the command line, and
// the built tool run on real streams as a user runs it.
#include <gtest/gtest.h>

#include "bitstream/annexb.h"
#include "bitstream/nal.h"
#include "common/av_format_owners.h"
#include "options.h"
#include "support/av_peers.h"
#include "support/temp_dir.h"
#include "support/tool_command.h"
#include "verify.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <sstream>
#include <string>
#include <vector>

namespace {

using ryx_capture::CaptureOptions;

std::string stream(const char *name) {
  return std::string(RYX_REPO_BITSTREAMS) + "/" + name;
}

TEST(CaptureReplayOptions, SourceLoopAndVerify) {
  struct Case {
    std::vector<const char *> args;
    const char *error;  // part of the message; nullptr when the line is valid
  } cases[] = {
      {{"-o", "a.mp4", "--source", "x.264"}, nullptr},
      {{"-o", "a.mp4", "--source", "x.264", "--loop", "--frames", "10"}, nullptr},
      {{"--verify", "--source", "x.264", "--source", "y.ivf"}, nullptr},
      {{"--verify"}, "--verify needs at least one --source"},
      {{"--verify", "--source", "x.264", "-o", "a.mp4"}, "--verify writes no output"},
      {{"--verify", "--source", "x.264", "--loop"}, "no --loop"},
      {{"-o", "a.mp4", "--source", "x.264", "--source", "y.264"}, "one --source at a time"},
      {{"-o", "a.mp4", "--loop"}, "--loop needs --source"},
      {{"--source", "x.264"}, "no output file"},
  };
  for (const Case &c : cases) {
    std::vector<char *> argv = {const_cast<char *>("ryx-capture")};
    std::string line;
    for (const char *arg : c.args) {
      argv.push_back(const_cast<char *>(arg));
      line += std::string(" ") + arg;
    }
    SCOPED_TRACE(line);
    argv.push_back(nullptr);
    CaptureOptions options;
    GError *error = nullptr;
    const gboolean ok =
        ryx_capture::capture_options_parse(int(argv.size() - 1), argv.data(), &options, &error);
    if (c.error == nullptr) {
      EXPECT_TRUE(ok) << error->message;
      EXPECT_FALSE(options.sources.empty());
    } else {
      ASSERT_FALSE(ok);
      EXPECT_NE(std::string(error->message).find(c.error), std::string::npos) << error->message;
    }
    g_clear_error(&error);
  }
  CaptureOptions options;
  const char *args[] = {"ryx-capture", "--verify", "--source", "a", "--source", "b", nullptr};
  ASSERT_TRUE(ryx_capture::capture_options_parse(6, const_cast<char **>(args), &options, nullptr));
  EXPECT_TRUE(options.verify);
  EXPECT_EQ(options.sources, (std::vector<std::string>{"a", "b"}));
}

struct ToolRun {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs the tool with GLib's criticals fatal; no run may print a GLib warning or critical.
ToolRun run_tool(const std::vector<std::string> &args) {
  std::vector<std::string> command = ryx_test::tool_command(RYX_CAPTURE_TOOL, args);
  std::vector<char *> argv = ryx_test::argv_of(command);
  gchar **envp = ryx_test::fatal_criticals_environ();
  ToolRun run;
  gchar *out = nullptr;
  gchar *err = nullptr;
  GError *error = nullptr;
  gint wait_status = 0;
  const gboolean spawned = g_spawn_sync(nullptr, argv.data(), envp, G_SPAWN_DEFAULT, nullptr,
                                        nullptr, &out, &err, &wait_status, &error);
  g_strfreev(envp);
  if (!spawned) {
    ADD_FAILURE() << error->message;
    g_error_free(error);
    return run;
  }
  run.out = out != nullptr ? out : "";
  run.err = err != nullptr ? err : "";
  g_free(out);
  g_free(err);
  run.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
  for (const char *glib_line : {"CRITICAL **", "WARNING **"}) {
    EXPECT_EQ(run.err.find(glib_line), std::string::npos) << run.err;
  }
  return run;
}

std::vector<uint8_t> read_bytes(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
}

void write_bytes(const std::string &path, std::span<const uint8_t> bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
}

bool is_parameter_set(int type, bool is_h264) {
  namespace h264 = bitstream::h264;
  namespace h265 = bitstream::h265;
  return is_h264 ? type == h264::kSps || type == h264::kPps
                 : type == h265::kVps || type == h265::kSps || type == h265::kPps;
}

// The units of an access unit, behind 4-byte start codes: its parameter sets, or the rest.
ryx_test::Bytes units_of(std::span<const uint8_t> access_unit, bool is_h264, bool parameter_sets) {
  ryx_test::Bytes out;
  for (const ryx_test::NalUnit &unit : ryx_test::split_nal_units(access_unit, is_h264)) {
    if (is_parameter_set(unit.type, is_h264) == parameter_sets) {
      out.insert(out.end(), std::begin(bitstream::kStartCode), std::end(bitstream::kStartCode));
      out.insert(out.end(), unit.bytes.begin(), unit.bytes.end());
    }
  }
  return out;
}

// A stream that begins at access unit `from` of the repository's stream, with the first
// unit's parameter sets put in front of unit `sets_at` (and taken out of the first unit).
std::string recut(const std::string &path, const char *source, size_t from, size_t sets_at) {
  const bool is_h264 = g_str_has_suffix(source, ".264");
  const std::vector<uint8_t> bytes = read_bytes(stream(source));
  const std::vector<ryx_test::Bytes> units =
      ryx_test::split_access_units(is_h264 ? AV_CODEC_ID_H264 : AV_CODEC_ID_HEVC, bytes);
  EXPECT_GT(units.size(), std::max(from, sets_at)) << source;
  ryx_test::Bytes out;
  for (size_t i = from; i < units.size(); i++) {
    if (i == sets_at) {
      const ryx_test::Bytes sets = units_of(units[0], is_h264, true);
      out.insert(out.end(), sets.begin(), sets.end());
    }
    const ryx_test::Bytes unit = i == 0 ? units_of(units[0], is_h264, false) : units[i];
    out.insert(out.end(), unit.begin(), unit.end());
  }
  write_bytes(path, out);
  return path;
}

// The JPEG picture with its frame header marker replaced: the same segment, announcing
// another coding process.
std::string with_sof(const std::string &path, const char *source, uint8_t marker) {
  std::vector<uint8_t> bytes = read_bytes(stream(source));
  size_t at = 2;  // after SOI
  while (at + 4 <= bytes.size() && bytes[at] == 0xFF &&
         !(bytes[at + 1] >= 0xC0 && bytes[at + 1] <= 0xC3)) {
    at += 2 + (size_t(bytes[at + 2]) << 8 | bytes[at + 3]);
  }
  EXPECT_LT(at + 1, bytes.size()) << "no SOF0..SOF3 in " << source;
  if (at + 1 < bytes.size()) {
    bytes[at + 1] = marker;
  }
  write_bytes(path, bytes);
  return path;
}

class CaptureReplay : public testing::Test {
 protected:
  std::string temp(const std::string &name) const { return dir_.path(name); }

 private:
  ryx_test::TempDir dir_;
};

// The verdict a user reads: a line per file, PASS only for pictures compared equal, FAIL
// with what differs and, when the stream's start is the cause, that cause, and CANNOT
// CHECK with why FFmpeg cannot give the pictures to compare with. Two streams of different
// parameter sets back to back pass: the packet of the change carries the new record. The
// exit status is the worst verdict's: FAIL 1 over CANNOT CHECK 3 over PASS 0.
TEST_F(CaptureReplay, VerifySaysPassFailOrCannotCheckAndWhy) {
  const std::string good = stream("h265/wpp_ctu16.h265");
  const std::string joined = temp("joined.264");
  {
    std::ofstream out(joined, std::ios::binary);
    for (const char *part : {"h264/SVA_Base_B.264", "h264/BASQP1_Sony_C.jsv"}) {
      std::ifstream in(stream(part), std::ios::binary);
      out << in.rdbuf();
    }
  }
  // Parameter sets sent once, in front of the first P picture; the IDRs carry none.
  const std::string sets_late = recut(temp("sets_late.264"), "h264/MPS_MW_A.264", 0, 1);
  // From the CRA picture on, its parameter sets in front.
  const std::string from_cra = recut(temp("from_cra.h265"), "h265/cars_320x240.h265", 17, 17);
  // From the first P picture on: no parameter sets at all.
  const std::string headless = recut(temp("headless.264"), "h264/SVA_Base_B.264", 1, 0);
  const std::string arithmetic = with_sof(temp("arithmetic.jpg"), "jpeg/monkey12.jpg", 0xC9);
  const std::string lossless = with_sof(temp("lossless.jpg"), "jpeg/monkey12.jpg", 0xC7);
  const std::string text = temp("notes.264");
  write_bytes(text, std::span(reinterpret_cast<const uint8_t *>("not a video\n"), 12));

  struct Case {
    std::vector<std::string> sources;
    int status;
    std::vector<std::string> lines;  // stdout, line by line
  } cases[] = {
      {{good, joined},
       0,
       {"PASS " + good + ": hevc, 12 frames equal", "PASS " + joined + ": h264, 21 frames equal"}},
      {{sets_late},
       1,
       {"FAIL " + sets_late +
        ": no codec in the caps, 0 frames decoded from the packets, 150 from the file (0 "
        "packets of 150 units): its first key frame (unit 0) carries no parameter sets (they "
        "come with unit 1, no key frame), and the plug-in takes its caps from those in front "
        "of a key frame's picture; no key frame with them follows, so it delivers no packet"}},
      {{from_cra},
       1,
       {"FAIL " + from_cra +
        ": no codec in the caps, 0 frames decoded from the packets, 6 from the file (0 packets "
        "of 13 units): it starts at a CRA picture (unit 0), and the plug-in starts a stream "
        "only at an IDR picture with its parameter sets in front; no key frame with them "
        "follows, so it delivers no packet"}},
      {{arithmetic, lossless},
       3,
       {"CANNOT CHECK " + arithmetic +
            ": a JPEG picture coded with extended sequential DCT, arithmetic coding (SOF9), "
            "which FFmpeg does not decode",
        "CANNOT CHECK " + lossless +
            ": a JPEG picture coded with differential lossless, Huffman coding (SOF7), which "
            "FFmpeg does not decode"}},
      {{text},
       3,
       {"CANNOT CHECK " + text +
        ": FFmpeg finds no video stream in it: Invalid data found when processing input"}},
      {{headless},
       3,
       {"CANNOT CHECK " + headless +
        ": FFmpeg decodes none of its 16 units to a picture (the decoder refused unit 0: "
        "Invalid data found when processing input)"}},
      // The worst verdict decides, whatever the order.
      {{arithmetic, good}, 3, {}},
      {{from_cra, arithmetic, good}, 1, {}},
  };
  for (const Case &c : cases) {
    std::vector<std::string> args = {"--verify"};
    for (const std::string &source : c.sources) {
      args.insert(args.end(), {"--source", source});
    }
    const ToolRun run = run_tool(args);
    SCOPED_TRACE(run.out + run.err);
    EXPECT_EQ(run.status, c.status);
    std::vector<std::string> lines;
    std::istringstream out(run.out);
    for (std::string line; std::getline(out, line);) {
      if (!line.starts_with("note ")) {
        lines.push_back(line);
      }
    }
    EXPECT_EQ(lines.size(), c.sources.size()) << "one verdict per file";
    // The plug-in warns for every frame it cannot take; each warning is said once.
    std::vector<std::string> warnings;
    std::istringstream err(run.err);
    for (std::string line; std::getline(err, line);) {
      EXPECT_EQ(std::count(warnings.begin(), warnings.end(), line), 0) << line;
      warnings.push_back(line);
    }
    if (!c.lines.empty()) {
      EXPECT_EQ(lines, c.lines);
    }
  }
  // A capture of the JPEG says what it is too, not that no picture size was found.
  const ToolRun capture = run_tool({"-q", "--fast", "--source", arithmetic, "-o", temp("a.mkv")});
  EXPECT_EQ(capture.status, 1);
  EXPECT_EQ(capture.err, "ryx-capture: " + arithmetic +
                             ": a JPEG picture coded with extended sequential DCT, arithmetic "
                             "coding (SOF9), which FFmpeg does not decode, so the file source "
                             "cannot replay it (it reads the picture size through FFmpeg)\n");
}

// The header's picture size of a capture's file, as its demuxer reads it without
// decoding.
std::string header_size(const std::string &path) {
  AVFormatContext *opened = nullptr;
  if (avformat_open_input(&opened, path.c_str(), nullptr, nullptr) < 0) {
    return "cannot open " + path;
  }
  ryx_reader::AVFormatInputPtr format(opened);
  if (format->nb_streams == 0) {
    return "no stream in " + path;
  }
  const AVCodecParameters *parameters = format->streams[0]->codecpar;
  return std::to_string(parameters->width) + "x" + std::to_string(parameters->height);
}

// A stream whose parameter sets change goes into one file per codec record, named as
// segments are after the first, with one line on stderr at each change. Every file
// decodes with its own record (packets carry no parameter sets) to its part of the
// stream's pictures, and its header gives its part's picture size. MPEG-TS gets the
// record's parameter sets in front of its key frames from the muxer, which takes them
// from the record it starts the file with.
TEST_F(CaptureReplay, NewCodecRecordStartsANewFile) {
  struct Case {
    const char *output;
    std::vector<const char *> parts;
    std::vector<std::string> files;  // after the output's directory
    std::vector<std::string> sizes;  // of each file's header
    std::vector<int> changes_at;     // the frame that opens each file after the first
    std::vector<std::string> args = {};
  } cases[] = {
      {"out.mp4",
       {"h264/SVA_Base_B.264", "h264/BASQP1_Sony_C.jsv"},
       {"out.mp4", "out-0002.mp4"},
       {"176x144", "176x144"},
       {18}},
      {"size.mkv",
       {"h265/cars_320x240.h265", "h265/wpp_ctu16.h265"},
       {"size.mkv", "size-0002.mkv"},
       {"320x240", "384x216"},
       {31}},
      {"back.ts",
       {"h265/cars_320x240.h265", "h265/wpp_ctu16.h265", "h265/cars_320x240.h265"},
       {"back.ts", "back-0002.ts", "back-0003.ts"},
       {"320x240", "384x216", "320x240"},
       {31, 43}},
      // The change comes with the first key frame after the segment's length, which opens
      // the next segment too: one new file for both.
      {"seg.mp4",
       {"h264/SVA_Base_B.264", "h264/BASQP1_Sony_C.jsv"},
       {"seg-0001.mp4", "seg-0002.mp4"},
       {"176x144", "176x144"},
       {18},
       {"--segment-seconds", "0.2"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.output);
    const std::string joined = temp(std::string(c.output) + ".source") +
                               (g_str_has_suffix(c.parts[0], ".264") ? ".264" : ".265");
    {
      std::ofstream out(joined, std::ios::binary);
      for (const char *part : c.parts) {
        std::ifstream in(stream(part), std::ios::binary);
        out << in.rdbuf();
      }
    }
    std::vector<std::string> args = {"-q", "--fast", "--source", joined, "-o", temp(c.output)};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ToolRun run = run_tool(args);
    ASSERT_EQ(run.status, 0) << run.err;
    std::string lines;
    for (size_t i = 0; i < c.changes_at.size(); i++) {
      lines += "ryx-capture: the codec configuration changed at frame " +
               std::to_string(c.changes_at[i]) + " (" + c.sizes[i + 1] + "): now writing " +
               temp(c.files[i + 1]) + "\n";
    }
    EXPECT_EQ(run.err, lines);

    GError *error = nullptr;
    ryx_capture::Pictures original;
    ASSERT_TRUE(ryx_capture::decode_file(joined, 0, original, &error)) << error->message;
    std::vector<std::string> captured;
    for (size_t i = 0; i < c.files.size(); i++) {
      const std::string file = temp(c.files[i]);
      // MPEG-TS has no header of its own: the size is in the SPS.
      if (!g_str_has_suffix(c.output, ".ts")) {
        EXPECT_EQ(header_size(file), c.sizes[i]);
      }
      ryx_capture::Pictures pictures;
      ASSERT_TRUE(ryx_capture::decode_file(file, 0, pictures, &error)) << error->message;
      ASSERT_FALSE(pictures.sums.empty()) << file;
      EXPECT_NE(pictures.sums.front().find(" " + c.sizes[i] + " "), std::string::npos)
          << pictures.sums.front();
      EXPECT_EQ(pictures.decode_errors, 0u) << pictures.first_decode_error;
      captured.insert(captured.end(), pictures.sums.begin(), pictures.sums.end());
    }
    EXPECT_EQ(captured, original.sums);
    // No file besides: the stem's other names are the sources'.
    const std::string stem = std::string(c.output).substr(0, std::string(c.output).find('.'));
    std::vector<std::string> written;
    for (const auto &entry : std::filesystem::directory_iterator(temp(""))) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with(stem) && name.find(".source") == std::string::npos) {
        written.push_back(name);
      }
    }
    std::vector<std::string> files = c.files;
    std::sort(written.begin(), written.end());
    std::sort(files.begin(), files.end());
    EXPECT_EQ(written, files);
  }
}

// A capture of a file holds every picture of it, the last included; with --loop it goes
// on past the end until the frame limit; a file cut short fails the capture with one line
// that says where, looping or not. What FFmpeg's demuxer says of the cut shows only with
// --verbose.
TEST_F(CaptureReplay, CaptureOfAFileHoldsEveryPicture) {
  const std::string source = stream("h264/cars_320x240.h264");
  ryx_capture::Pictures original;
  GError *error = nullptr;
  ASSERT_TRUE(ryx_capture::decode_file(source, 0, original, &error)) << error->message;
  ASSERT_EQ(original.sums.size(), 30u);

  const std::string once = temp("once.mkv");
  const ToolRun run = run_tool({"-q", "--fast", "--source", source, "-o", once});
  ASSERT_EQ(run.status, 0) << run.out;
  ryx_capture::Pictures captured;
  ASSERT_TRUE(ryx_capture::decode_file(once, 0, captured, &error)) << error->message;
  EXPECT_EQ(captured.sums, original.sums);

  const std::string looped = temp("looped.mp4");
  const ToolRun loop =
      run_tool({"-q", "--fast", "--loop", "--frames", "45", "--source", source, "-o", looped});
  ASSERT_EQ(loop.status, 0) << loop.out;
  guint64 units = 0;
  ASSERT_TRUE(ryx_capture::count_units(looped, units, &error)) << error->message;
  EXPECT_EQ(units, 45u);

  const std::string cut = temp("cut.ivf");
  {
    std::ifstream in(stream("av1/rgb.ivf"), std::ios::binary);
    std::vector<char> bytes(20000);  // 15 whole units of 24, and part of the 16th
    in.read(bytes.data(), std::streamsize(bytes.size()));
    std::ofstream(cut, std::ios::binary).write(bytes.data(), in.gcount());
  }
  const std::string reason = "file source: " + cut + ": frame 15: unit cut short (truncated file)";
  const ToolRun broken = run_tool({"-q", "--fast", "--source", cut, "-o", temp("cut.mp4")});
  EXPECT_EQ(broken.status, 1);
  EXPECT_EQ(broken.err,
            "ryx-capture: " + cut + ": the replay ended after 14 of 16 frames: " + reason + "\n");

  const ToolRun looping = run_tool(
      {"-q", "--fast", "--loop", "--frames", "100", "--source", cut, "-o", temp("cut.mkv")});
  EXPECT_EQ(looping.status, 1);
  EXPECT_EQ(looping.err, "ryx-capture: the stream ended: " + reason + "\n");

  const ToolRun verbose =
      run_tool({"-q", "-v", "--fast", "--source", cut, "-o", temp("cut-verbose.mp4")});
  EXPECT_EQ(verbose.status, 1);
  EXPECT_NE(verbose.err.find("Invalid OBU length"), std::string::npos) << verbose.err;
}

}  // namespace
