// capture_replay_test.cpp: ryx-capture with --source and --verify: the command line, and
// the built tool run on real streams as a user runs it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <glib/gstdio.h>

#include "bitstream/annexb.h"
#include "bitstream/nal.h"
#include "common/av_format_owners.h"
#include "options.h"
#include "streams.h"
#include "support/av_peers.h"
#include "support/bitstreams.h"
#include "support/temp_dir.h"
#include "tool_run.h"
#include "verify.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using ryx_capture::CaptureOptions;

using ryx_test::recut;
using ryx_test::Result;
using ryx_test::run_tool;
using ryx_test::with_sof;
using ryx_test::write_bytes;

std::string stream(const char *name) {
  return ryx_test::repository_stream(name);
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
      {{"--verify", "--source", "-"}, "standard input"},
      {{"-o", "a.mkv", "--source", "-", "--loop"}, "standard input"},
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
    const Result run = run_tool(args);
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
  const Result capture = run_tool({"-q", "--fast", "--source", arithmetic, "-o", temp("a.mkv")});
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
    const Result run = run_tool(args);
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
  const Result run = run_tool({"-q", "--fast", "--source", source, "-o", once});
  ASSERT_EQ(run.status, 0) << run.out;
  ryx_capture::Pictures captured;
  ASSERT_TRUE(ryx_capture::decode_file(once, 0, captured, &error)) << error->message;
  EXPECT_EQ(captured.sums, original.sums);

  const std::string looped = temp("looped.mp4");
  const Result loop =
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
  const Result broken = run_tool({"-q", "--fast", "--source", cut, "-o", temp("cut.mp4")});
  EXPECT_EQ(broken.status, 1);
  EXPECT_EQ(broken.err,
            "ryx-capture: " + cut + ": the replay ended after 14 of 16 frames: " + reason + "\n");

  const Result looping = run_tool(
      {"-q", "--fast", "--loop", "--frames", "100", "--source", cut, "-o", temp("cut.mkv")});
  EXPECT_EQ(looping.status, 1);
  EXPECT_EQ(looping.err, "ryx-capture: the stream ended: " + reason + "\n");

  const Result verbose =
      run_tool({"-q", "-v", "--fast", "--source", cut, "-o", temp("cut-verbose.mp4")});
  EXPECT_EQ(verbose.status, 1);
  EXPECT_NE(verbose.err.find("Invalid OBU length"), std::string::npos) << verbose.err;
}

// What FFmpeg's decoder shows of a file, frame by frame, as `ffmpeg -f framemd5` writes
// it: each picture's pts in the stream's time base and its hash; and what ffmpeg said
// besides (warnings).
struct FrameMd5 {
  std::vector<int64_t> pts;
  std::vector<std::string> hashes;
  std::string warnings;
};

FrameMd5 framemd5(const std::string &path) {
  const Result run =
      ryx_test::run_host({RYX_FFMPEG, "-v", "warning", "-i", path, "-f", "framemd5", "-"});
  FrameMd5 frames;
  frames.warnings = run.err;
  std::istringstream in(run.out);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') {
      continue;
    }
    // stream, dts, pts, duration, size, hash
    std::vector<std::string> fields;
    std::istringstream columns(line);
    for (std::string field; std::getline(columns, field, ',');) {
      fields.push_back(field.substr(field.find_first_not_of(' ')));
    }
    if (fields.size() == 6) {
      frames.pts.push_back(g_ascii_strtoll(fields[2].c_str(), nullptr, 10));
      frames.hashes.push_back(fields[5]);
    }
  }
  EXPECT_EQ(run.status, 0) << run.err;
  return frames;
}

// A stream whose pictures are reordered (B-frames, here with x264's B-pyramid) replays
// into each container in presentation order: FFmpeg shows the file's pictures, without a
// warning, at times one frame apart, as the very pictures of the original; the files play
// through --verify as well. The repository's streams, most of which reorder, too.
TEST_F(CaptureReplay, ReorderedStreamsPlayInPresentationOrder) {
  std::string error;
  const ryx_test::Bytes pyramid = ryx_test::encode_annexb(
      {.encoder = "libx264",
       .width = 160,
       .height = 96,
       .frames = 30,
       .params = "bframes=3:b-pyramid=normal:b-adapt=0:keyint=15:scenecut=0"},
      &error);
  ASSERT_FALSE(pyramid.empty()) << error;
  const std::string x264 = temp("pyramid.264");
  write_bytes(x264, pyramid);
  struct Case {
    std::string source;
    std::vector<const char *> containers;
  };
  std::vector<Case> cases = {{x264, {"mp4", "mkv", "ts"}}};
  for (const std::vector<std::string> *endings : {&ryx_test::kH264Files, &ryx_test::kH265Files}) {
    for (const std::string &path : ryx_test::bitstream_files("", *endings)) {
      cases.push_back({path, {"mkv"}});
    }
  }
  for (const Case &c : cases) {
    // The original's pictures as FFmpeg decodes them, given the reorder depth its probe
    // finds (ffmpeg's own command line shows none of a raw stream that holds back more
    // pictures than it has). The hash is framemd5's, after the format and size.
    ryx_capture::Pictures decoded;
    GError *error_decoding = nullptr;
    ASSERT_TRUE(ryx_capture::decode_file(c.source, 0, decoded, &error_decoding))
        << error_decoding->message;
    std::vector<std::string> original;
    for (const std::string &sum : decoded.sums) {
      original.push_back(sum.substr(sum.find_last_of(' ') + 1));
    }
    ASSERT_FALSE(original.empty()) << c.source;
    for (const char *container : c.containers) {
      const std::string output = temp("replay." + std::string(container));
      SCOPED_TRACE(c.source + " into " + output);
      const Result run = run_tool({"-y", "-q", "--fast", "--source", c.source, "-o", output});
      ASSERT_EQ(run.status, 0) << run.err;
      const FrameMd5 replayed = framemd5(output);
      EXPECT_EQ(replayed.warnings, "");
      EXPECT_EQ(replayed.hashes, original);
      for (size_t i = 2; i < replayed.pts.size(); i++) {
        EXPECT_EQ(replayed.pts[i] - replayed.pts[i - 1], replayed.pts[1] - replayed.pts[0])
            << "picture " << i;
      }
      EXPECT_GT(replayed.pts.size() > 1 ? replayed.pts[1] - replayed.pts[0] : 1, 0);
      if (c.source == x264) {
        const Result verified = run_tool({"--verify", "--source", output});
        EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
        EXPECT_EQ(verified.out, "PASS " + output + ": h264, 30 frames equal\n");
      }
    }
  }
  const Result verified = run_tool({"--verify", "--source", x264});
  EXPECT_EQ(verified.out, "PASS " + x264 + ": h264, 30 frames equal\n");
}

// --source takes the containers users have, as real encoders and FFmpeg's muxers write
// them: every one replays through the plug-in to the pictures FFmpeg decodes from it,
// shown at the same times.
TEST_F(CaptureReplay, ContainersOfRealEncodersReplayAndVerify) {
  struct Case {
    std::vector<std::string> encoder;  // ffmpeg's arguments for the video
    const char *codec;                 // the caps' name
    std::vector<const char *> containers;
  } cases[] = {
      {{"-c:v", "libx264", "-x264-params", "bframes=3:b-pyramid=normal:keyint=10"},
       "h264",
       {"mp4", "mkv", "ts", "avi"}},
      {{"-c:v", "libx265", "-x265-params", "bframes=3:keyint=10:log-level=error"},
       "hevc",
       {"mp4", "mkv", "ts"}},
      {{"-c:v", "libsvtav1", "-preset", "12", "-g", "10"}, "av1", {"mp4", "mkv"}},
      {{"-c:v", "mjpeg"}, "mjpeg", {"mp4", "mkv", "avi"}},
  };
  for (const Case &c : cases) {
    for (const char *container : c.containers) {
      const std::string file = temp(std::string(c.codec) + "." + container);
      SCOPED_TRACE(file);
      std::vector<std::string> encode = {
          RYX_FFMPEG,  "-v", "error",    "-f",     "lavfi", "-i", "testsrc2=size=160x96:rate=25",
          "-frames:v", "20", "-pix_fmt", "yuv420p"};
      encode.insert(encode.end(), c.encoder.begin(), c.encoder.end());
      encode.push_back(file);
      const Result made = ryx_test::run_host(encode);
      ASSERT_EQ(made.status, 0) << made.err;
      const Result verified = run_tool({"--verify", "--source", file});
      EXPECT_EQ(verified.status, 0) << verified.err;
      EXPECT_EQ(verified.out, "PASS " + file + ": " + c.codec + ", 20 frames equal\n");
    }
  }
}

// A replay that the plug-in cannot start (an H.265 stream from a CRA picture on) ends with
// one line that says why, in place of the plug-in's warning for every frame and of a
// stream that "ended before any frame arrived".
TEST_F(CaptureReplay, UnstartableReplaySaysWhyInOneLine) {
  const std::string from_cra = recut(temp("from_cra.h265"), "h265/cars_320x240.h265", 17, 17);
  const Result run = run_tool({"--fast", "--source", from_cra, "-o", temp("cra.mkv")});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "ryx-capture: " + from_cra +
                         ": it starts at a CRA picture (unit 0), and the plug-in starts a stream "
                         "only at an IDR picture with its parameter sets in front; no key frame "
                         "with them follows, so it delivers no packet\n");
  EXPECT_FALSE(g_file_test(temp("cra.mkv").c_str(), G_FILE_TEST_EXISTS));
}

// --source - reads the stream from standard input, and a path that names a FIFO (a
// shell's <(...)) reads that: pipes, which cannot seek. A raw stream and a container
// replay to the pictures of the file, the bytes read to tell a JPEG stream included.
TEST_F(CaptureReplay, PipesReplay) {
  const std::string raw = stream("h264/cars_320x240.h264");
  const std::string container = temp("cars.mkv");
  ASSERT_EQ(run_tool({"-q", "--fast", "--source", raw, "-o", container}).status, 0);
  const std::string jpeg = stream("jpeg/cars_320x240.mjpeg");
  struct Case {
    std::string file;
    bool fifo;
  } cases[] = {{raw, false}, {container, false}, {jpeg, false}, {raw, true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.file + (c.fifo ? " through a FIFO" : " on standard input"));
    const std::string output = temp("from-pipe.mp4");
    ryx_test::Streams streams;
    std::string source = "-";
    std::thread writer;
    if (c.fifo) {
      source = temp("stream.fifo");
      g_remove(source.c_str());
      ASSERT_EQ(mkfifo(source.c_str(), 0600), 0) << g_strerror(errno);
      writer = std::thread([source, bytes = ryx_test::read_file(c.file)] {
        const int fd = open(source.c_str(), O_WRONLY | O_CLOEXEC);
        for (size_t at = 0; fd >= 0 && at < bytes.size();) {
          const ssize_t n = write(fd, bytes.data() + at, bytes.size() - at);
          if (n <= 0) {
            break;
          }
          at += size_t(n);
        }
        if (fd >= 0) {
          close(fd);
        }
      });
    } else {
      streams.input_file = c.file;
    }
    const Result run =
        ryx_test::ToolRun({"-y", "-q", "--fast", "--source", source, "-o", output}, streams).wait();
    if (writer.joinable()) {
      writer.join();
    }
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(framemd5(output).hashes, framemd5(c.file == container ? raw : c.file).hashes);
  }
}

// The file source reads a file past 4 GiB, on a 32-bit device too (a 32-bit offset would
// wrap there): an MP4 whose fragments lie behind a `free` box of 4.5 GiB replays to the
// pictures FFmpeg decodes from it. The box is a hole of a sparse file, which the demuxer
// seeks over: nothing of it is written or read.
TEST_F(CaptureReplay, ReplayReadsPast4GiB) {
  const std::string small = temp("small.mp4");
  ASSERT_EQ(
      run_tool({"-q", "--fast", "--source", stream("h264/cars_320x240.h264"), "-o", small}).status,
      0);
  const std::vector<uint8_t> bytes = ryx_test::read_file(small);
  // The top-level boxes (ISO/IEC 14496-12 4.2): ftyp and moov, then moof and mdat pairs;
  // the fragment index at the end (mfra) holds file offsets, and is left out.
  size_t first_fragment = 0, end = bytes.size();
  for (size_t at = 0; at + 8 <= bytes.size();) {
    const uint64_t size =
        uint64_t(bytes[at]) << 24 | bytes[at + 1] << 16 | bytes[at + 2] << 8 | bytes[at + 3];
    const std::string type(bytes.begin() + at + 4, bytes.begin() + at + 8);
    ASSERT_GE(size, 8u) << type;
    if (type == "moof" && first_fragment == 0) {
      first_fragment = at;
    }
    if (type == "mfra") {
      end = at;
    }
    at += size;
  }
  ASSERT_GT(first_fragment, 0u);
  constexpr uint64_t kHole = (uint64_t{4} << 30) + (uint64_t{1} << 29);
  // size 1: the box's size follows as a 64-bit largesize.
  const uint8_t free_box[16] = {0,
                                0,
                                0,
                                1,
                                'f',
                                'r',
                                'e',
                                'e',
                                0,
                                0,
                                0,
                                uint8_t(kHole >> 32),
                                uint8_t(kHole >> 24),
                                uint8_t(kHole >> 16),
                                uint8_t(kHole >> 8),
                                uint8_t(kHole)};
  const std::string big = temp("big.mp4");
  const int fd = open(big.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, bytes.data(), first_fragment, 0), ssize_t(first_fragment));
  ASSERT_EQ(pwrite(fd, free_box, sizeof free_box, off_t(first_fragment)), ssize_t(sizeof free_box));
  const size_t rest = end - first_fragment;
  ASSERT_EQ(pwrite(fd, bytes.data() + first_fragment, rest, off_t(first_fragment + kHole)),
            ssize_t(rest));
  close(fd);
  GStatBuf st;
  ASSERT_EQ(g_stat(big.c_str(), &st), 0);
  ASSERT_GT(uint64_t(st.st_size), uint64_t{4} << 30);

  const Result verified = run_tool({"--verify", "--source", big});
  EXPECT_EQ(verified.status, 0) << verified.err;
  EXPECT_EQ(verified.out, "PASS " + big + ": h264, 30 frames equal\n");
}

// --verify compares when each picture is shown, as framemd5 does: equal pictures in a
// replay stamped in decode order, as a file source that knows nothing of reordering would
// stamp them, fail; stamped when they are shown, they pass.
TEST_F(CaptureReplay, VerifyFailsAMisTimedReplay) {
  const std::string path = stream("h264/cars_320x240.h264");  // reordered, 25 fps
  GError *error = nullptr;
  ryx_capture::Pictures original;
  ASSERT_TRUE(ryx_capture::decode_file(path, 0, original, &error)) << error->message;
  const std::vector<uint8_t> bytes = ryx_test::read_file(path);
  const std::vector<ryx_test::Bytes> units = ryx_test::split_access_units(AV_CODEC_ID_H264, bytes);
  // The display order of the units, from FFmpeg's decoder: fed with their decode index as
  // pts, it shows them in display order.
  ryx_capture::Replay probe;
  probe.codec = "h264";
  for (size_t i = 0; i < units.size(); i++) {
    ryx_reader::AVPacketPtr packet(av_packet_alloc());
    ASSERT_EQ(av_new_packet(packet.get(), int(units[i].size())), 0);
    memcpy(packet->data, units[i].data(), units[i].size());
    packet->pts = packet->dts = int64_t(i);
    probe.packets.push_back(std::move(packet));
  }
  ryx_capture::Pictures shown;
  ASSERT_TRUE(ryx_capture::decode_replay(probe, 16, shown, &error)) << error->message;
  ASSERT_EQ(shown.pts.size(), units.size());
  std::vector<int64_t> rank(units.size());
  for (size_t k = 0; k < shown.pts.size(); k++) {
    rank[size_t(shown.pts[k])] = int64_t(k);
  }
  for (bool in_display_order : {false, true}) {
    SCOPED_TRACE(in_display_order ? "stamped when shown" : "stamped in decode order");
    for (size_t i = 0; i < units.size(); i++) {
      probe.packets[i]->pts = (in_display_order ? rank[i] : int64_t(i)) * 40000;
    }
    ryx_capture::Pictures replayed;
    ASSERT_TRUE(ryx_capture::decode_replay(probe, 16, replayed, &error)) << error->message;
    ASSERT_EQ(replayed.sums, original.sums);
    replayed.timed = true;
    ryx_capture::times(original, AVRational{25, 1});
    ryx_capture::times(replayed, AVRational{25, 1});
    EXPECT_EQ(ryx_capture::first_mistimed(original, replayed), in_display_order ? -1 : 1);
  }
}

}  // namespace
