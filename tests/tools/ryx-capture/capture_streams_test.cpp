// capture_streams_test.cpp: a recorder's load, several streams in one capture, the built
// tool run as a user runs it: each stream into its own files with its own options, judged
// by what FFmpeg decodes of each file and by the stats of each stream; a stream that fails
// leaves the others recording; Ctrl-C and segments hold for every stream.
#include <gtest/gtest.h>
#include <signal.h>

#include <glib.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "support/decode.h"
#include "support/temp_dir.h"
#include "tool_run.h"

namespace {

using ryx_test::decode_file;
using ryx_test::FileContents;
using ryx_test::read_text;
using ryx_test::Result;
using ryx_test::run_tool;
using ryx_test::stat;
using ryx_test::ToolRun;
using ryx_test::wait_for_frames;

// The part of the stats that holds the entry of the stream written to `output`, from its
// "output" on; empty when there is none.
std::string stream_entry(const std::string &json, const std::string &output) {
  const size_t at = json.find("\"output\": \"" + output + "\"");
  if (at == std::string::npos) {
    return "";
  }
  const size_t end = json.find('}', at);
  return json.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

std::string numbered(const char *format, int n) {
  char text[32];
  g_snprintf(text, sizeof text, format, n);
  return text;
}

// Every packet of the file decodes, the first is a key frame, and the times step by one
// frame of the rate.
void expect_whole_stream(const FileContents &file, size_t frames, int64_t frame_us) {
  ASSERT_TRUE(file.opened);
  ASSERT_EQ(file.key.size(), frames);
  EXPECT_TRUE(file.key[0]);
  EXPECT_EQ(file.decode_errors, 0);
  EXPECT_EQ(file.pictures.size(), frames);
  for (size_t i = 1; i < file.pts_us.size(); i++) {
    EXPECT_NEAR(file.pts_us[i] - file.pts_us[i - 1], frame_us, 1000) << "packet " << i;
  }
}

class CaptureStreams : public testing::Test {
 protected:
  std::string path(const std::string &name) const { return dir_.path(name); }
  ryx_test::TempDir dir_;
};

// A camera's main and sub stream: other codecs, sizes, rates and containers, each stream
// through its own reader into its own file, which decodes to that stream's frames alone.
TEST_F(CaptureStreams, MainAndSubStreamEachDecodeToTheirOwn) {
  const std::string main_file = path("main.mkv");
  const std::string sub_file = path("sub.mp4");
  const std::string stats = path("stats.json");
  const Result result =
      run_tool({"--fast", "--duration", "1", "--stats-json", stats, "-o", main_file, "--options",
                "videocodec=h265&resolution=640x360&fps=25", "-o", sub_file, "--options",
                "videocodec=h264&resolution=320x240&fps=30&rotation=90"});
  ASSERT_EQ(result.status, 0) << result.err;
  // The notice of one stream's options names that stream.
  EXPECT_EQ(result.err, "ryx-capture: " + sub_file +
                            ": notice: the simulated camera does not apply rotation (accepted "
                            "by the plug-in and passed on to the service)\n");
  EXPECT_NE(result.out.find(main_file + ": hevc 640x360 at 25 fps: 25 frames"), std::string::npos)
      << result.out;
  EXPECT_NE(result.out.find(sub_file + ": h264 320x240 at 30 fps: 30 frames"), std::string::npos)
      << result.out;
  EXPECT_NE(result.out.find("2 streams: 55 frames"), std::string::npos) << result.out;

  struct Expected {
    std::string file;
    AVCodecID codec;
    int width, height;
    size_t frames;
  };
  const Expected expected[] = {{main_file, AV_CODEC_ID_HEVC, 640, 360, 25},
                               {sub_file, AV_CODEC_ID_H264, 320, 240, 30}};
  const std::string json = read_text(stats);
  EXPECT_EQ(stat(json, "frames"), 55) << "the totals come first";
  for (const Expected &e : expected) {
    SCOPED_TRACE(e.file);
    const FileContents file = decode_file(e.file);
    EXPECT_EQ(file.codec, e.codec);
    EXPECT_EQ(file.width, e.width);
    EXPECT_EQ(file.height, e.height);
    expect_whole_stream(file, e.frames, 1000000 / static_cast<int64_t>(e.frames));
    const std::string entry = stream_entry(json, e.file);
    ASSERT_FALSE(entry.empty()) << json;
    EXPECT_EQ(stat(entry, "frames"), static_cast<double>(e.frames));
    EXPECT_EQ(stat(entry, "width"), e.width);
    EXPECT_EQ(stat(entry, "lost_frames"), 0);
    EXPECT_NE(entry.find("\"error\": null"), std::string::npos) << entry;
  }
}

// A recorder's load: --streams 8 into numbered files, each stream whole and none lost.
TEST_F(CaptureStreams, NumberedStreamsRecordEveryFrame) {
  constexpr int kStreams = 8;
  constexpr int kFrames = 12;
  const std::string stats = path("stats.json");
  const Result result =
      run_tool({"-q", "--fast", "--frames", std::to_string(kFrames), "--streams",
                std::to_string(kStreams), "-o", path("cam-%02d.mkv"), "--stats-json", stats,
                "--options", "videocodec=h264&resolution=176x144&fps=25"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  const std::string json = read_text(stats);
  EXPECT_EQ(stat(json, "frames"), kStreams * kFrames);
  EXPECT_EQ(stat(json, "lost_frames"), 0);
  for (int n = 1; n <= kStreams; n++) {
    const std::string file = path(numbered("cam-%02d.mkv", n));
    SCOPED_TRACE(file);
    expect_whole_stream(decode_file(file), kFrames, 40000);
    EXPECT_EQ(stat(stream_entry(json, file), "lost_frames"), 0);
  }
  EXPECT_FALSE(g_file_test(path("cam-09.mkv").c_str(), G_FILE_TEST_EXISTS));
}

// A stream that the service refuses, and one that its container refuses at its first
// packet, fail with a line each naming the stream; the others record in full, and the
// exit status says that not all succeeded.
TEST_F(CaptureStreams, FailedStreamsLeaveTheOthersRecording) {
  const std::string good = path("good.mkv");
  const std::string refused = path("refused.mkv");
  const std::string jpeg_ts = path("jpeg.ts");
  const std::string other = path("other.mp4");
  const std::string stats = path("stats.json");
  const Result result = run_tool({"--fast",
                                  "--frames",
                                  "20",
                                  "--stats-json",
                                  stats,
                                  "-o",
                                  good,
                                  "--options",
                                  "resolution=320x240&fps=25",
                                  "-o",
                                  refused,
                                  "--options",
                                  "fps=1000",
                                  "-o",
                                  jpeg_ts,
                                  "--options",
                                  "videocodec=jpeg&resolution=320x240",
                                  "-o",
                                  other,
                                  "--options",
                                  "videocodec=av1&resolution=320x240&fps=25"});
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.err.find("ryx-capture: " + refused + ": live source: frame rate 1000"),
            std::string::npos)
      << result.err;
  EXPECT_NE(result.err.find("ryx-capture: " + jpeg_ts + ": MPEG-TS output carries"),
            std::string::npos)
      << result.err;
  EXPECT_NE(result.out.find("4 streams, 2 failed: 40 frames"), std::string::npos) << result.out;
  for (const std::string &file : {good, other}) {
    SCOPED_TRACE(file);
    expect_whole_stream(decode_file(file), 20, 40000);
  }
  for (const std::string &file : {refused, jpeg_ts}) {
    EXPECT_FALSE(g_file_test(file.c_str(), G_FILE_TEST_EXISTS)) << file;
  }
  const std::string json = read_text(stats);
  EXPECT_NE(stream_entry(json, refused).find("\"error\": \"live source: frame rate 1000"),
            std::string::npos)
      << json;
  EXPECT_EQ(stat(stream_entry(json, good), "frames"), 20);
}

// Ctrl-C stops every stream from the signal thread; each file is finished and plays, and
// holds what the stats say of it. Fast, so that no frame is lost to a busy machine (in
// real time the camera drops what the pool has no room for, and the pictures after it
// lose their reference) and so that the stop also meets cameras waiting for room.
TEST_F(CaptureStreams, InterruptFinishesEveryFile) {
  const std::vector<std::string> files = {path("a.mkv"), path("b.mp4"), path("c.ts")};
  const std::string stats = path("stats.json");
  std::vector<std::string> args = {"--fast",
                                   "--duration",
                                   "36000",
                                   "--stats-json",
                                   stats,
                                   "--options",
                                   "resolution=176x144&fps=25&videokeyframeinterval=10"};
  for (const std::string &file : files) {
    args.insert(args.end(), {"-o", file});
  }
  ToolRun capture(args);
  for (const std::string &file : files) {
    ASSERT_TRUE(wait_for_frames(file, 10)) << file << ": no fragment written";
  }
  capture.send(SIGINT);
  const Result result = capture.wait();
  ASSERT_EQ(result.status, 0) << result.err;
  const std::string json = read_text(stats);
  for (const std::string &file : files) {
    SCOPED_TRACE(file);
    const FileContents contents = decode_file(file);
    ASSERT_TRUE(contents.opened);
    EXPECT_GE(contents.key.size(), 10u);
    EXPECT_EQ(contents.decode_errors, 0);
    EXPECT_EQ(contents.pictures.size(), contents.key.size());
    EXPECT_EQ(stat(stream_entry(json, file), "frames"), static_cast<double>(contents.key.size()));
    EXPECT_NE(result.out.find(file + ": h264 176x144 at 25 fps: "), std::string::npos);
  }
  size_t interrupted = 0;
  for (size_t at = 0; (at = result.out.find("; interrupted\n", at)) != std::string::npos; at++) {
    interrupted++;
  }
  EXPECT_EQ(interrupted, files.size()) << "each stream's line says so: " << result.out;
}

// Segments with two streams: each stream's marks open its own numbered files, every file
// starts with a key frame at time 0, and each stream's files add up to its frames. A
// numbered name of one stream that exists is not replaced without -y. Fast: a frame lost
// in real time at a segment's key frame would move the cut.
TEST_F(CaptureStreams, SegmentsOfTwoStreamsGoToTheirOwnFiles) {
  const std::vector<std::string> args = {"--fast",
                                         "--frames",
                                         "50",
                                         "--segment-seconds",
                                         "0.4",
                                         "-o",
                                         path("front.mp4"),
                                         "-o",
                                         path("back.mkv"),
                                         "--options",
                                         "videocodec=h265&resolution=320x240&fps=50"};
  const std::string taken = dir_.write("back-0002.mkv", "the user's\n");
  const Result refused = run_tool(args);
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("File '" + taken + "' already exists. Exiting."), std::string::npos)
      << refused.err;
  EXPECT_EQ(read_text(taken), "the user's\n");
  EXPECT_FALSE(g_file_test(path("front-0001.mp4").c_str(), G_FILE_TEST_EXISTS));

  std::vector<std::string> with_yes = args;
  with_yes.push_back("-y");
  const Result result = run_tool(with_yes);
  ASSERT_EQ(result.status, 0) << result.err;
  for (const char *stem : {"front-", "back-"}) {
    const char *ext = stem[0] == 'f' ? ".mp4" : ".mkv";
    size_t total = 0;
    for (int n = 1; n <= 3; n++) {
      const std::string name = path(stem + numbered("%04d", n) + ext);
      SCOPED_TRACE(name);
      const FileContents file = decode_file(name);
      ASSERT_TRUE(file.opened);
      ASSERT_FALSE(file.key.empty());
      EXPECT_TRUE(file.key[0]);
      EXPECT_EQ(file.decode_errors, 0);
      EXPECT_EQ(file.pts_us[0], 0) << "each file starts at time 0";
      total += file.key.size();
    }
    EXPECT_EQ(total, 50u) << stem;
    EXPECT_FALSE(g_file_test(path(stem + std::string("0004") + ext).c_str(), G_FILE_TEST_EXISTS));
  }
}

// How several streams are asked for, and what is refused before anything is captured: one
// line naming what is wrong, and no file made.
TEST_F(CaptureStreams, CommandLineOfSeveralStreams) {
  struct Case {
    const char *name;
    std::vector<std::string> args;
    const char *says;  // nullptr: it works, and makes `makes`
    const char *makes;
  };
  const std::string a = path("a.mkv");
  const Case cases[] = {
      {"--options neither one nor one each",
       {"-o", a, "-o", path("b.mkv"), "--options", "fps=25", "--options", "fps=30", "--options",
        "fps=10"},
       "2 -o and 3 --options",
       nullptr},
      {"--streams without a number in the name", {"--streams", "2", "-o", a}, "no %d", nullptr},
      {"--streams with two numbers",
       {"--streams", "2", "-o", path("%d-%d.mkv")},
       "more than one",
       nullptr},
      {"--streams with another conversion",
       {"--streams", "2", "-o", path("%s.mkv")},
       "%%",
       nullptr},
      {"--streams with several -o",
       {"--streams", "2", "-o", path("x%d.mkv"), "-o", path("y%d.mkv")},
       "one -o",
       nullptr},
      {"--streams 0", {"--streams", "0", "-o", path("x%d.mkv")}, "from 1 to", nullptr},
      {"one file twice", {"-o", a, "-o", dir_.dir() + "/./a.mkv"}, "same file", nullptr},
      {"a numbered name of another", {"-o", a, "-o", path("a-0002.mkv")}, "numbered", nullptr},
      {"standard output twice", {"-f", "ts", "-o", "-", "-o", "-"}, "same file", nullptr},
      {"standard input into two streams",
       {"-o", a, "-o", path("b.mkv"), "--source", "-"},
       "one -o",
       nullptr},
      {"a percent sign and a width",
       {"--streams", "2", "-o", path("p%%-%3d.mkv"), "--options", "resolution=176x144"},
       nullptr,
       "p%-002.mkv"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-q", "--fast", "--frames", "1"});
    const Result result = run_tool(args);
    if (c.says == nullptr) {
      EXPECT_EQ(result.status, 0) << result.err;
      EXPECT_EQ(decode_file(path(c.makes)).key.size(), 1u);
      continue;
    }
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    EXPECT_NE(result.err.find(c.says), std::string::npos) << result.err;
    EXPECT_FALSE(g_file_test(a.c_str(), G_FILE_TEST_EXISTS));
  }
}

}  // namespace
