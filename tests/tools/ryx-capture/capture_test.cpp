// capture_test.cpp: captures through the loaded plug-in, end to end.
//
// ryx-capture runs as a program, as a person runs it; FFmpeg opens and decodes what it
// wrote, and the pictures must equal those of decoding the camera's own access units.
// Restarts are injected in-process, with the framework host and the capture's writer.
#include <dlfcn.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

// common-reader.h includes FFmpeg's packet.h outside extern "C".
extern "C" {
#include <libavcodec/packet.h>
#include <libavformat/avformat.h>
}

#include <glib/gstdio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "common-reader.h"
#include "common/av_format_owners.h"
#include "output.h"
#include "ryx-sim.h"
#include "small_disk.h"
#include "support/decode.h"
#include "support/live_stream.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "tool_run.h"

namespace {

using ryx_test::codec_for_format;
using ryx_test::decode_file;
using ryx_test::DecodedPicture;
using ryx_test::Decoder;
using ryx_test::FileContents;
using ryx_test::read_text;
using ryx_test::stat;
using ryx_test::wait_for_frames;

using ryx_test::Result;
using Capture = ryx_test::ToolRun;

Result run_capture(const std::vector<std::string> &args) {
  return ryx_test::run_tool(args);
}

// How many packets after the one whose delivery asks for it a key frame may come: the
// next packet was taken already, the stream's pool (8 buffers by default) may be full,
// and the camera may be encoding one more.
constexpr size_t kLatestKeyFrame = 1 + 8 + 2;

class CaptureTest : public ::testing::Test {
 protected:
  std::string path(const std::string &name) const { return dir_.path(name); }

  ryx_test::TempDir dir_;
};

struct CodecCase {
  const char *name;  // the "videocodec" option
  RyxFormat format;
  AVCodecID codec;
  const char *container;
};

class CaptureCodecTest : public CaptureTest, public ::testing::WithParamInterface<CodecCase> {};

// Every frame is in the file, decodes, and shows what the camera's own access units show.
TEST_P(CaptureCodecTest, FileDecodesToTheCamerasPictures) {
  const CodecCase &c = GetParam();
  constexpr int kFrames = 20;
  const std::string output = path(std::string("capture.") + c.container);
  const std::string stats = path("stats.json");
  const Result result = run_capture(
      {"-q", "--fast", "--frames", std::to_string(kFrames), "-o", output, "--stats-json", stats,
       "--options", std::string("videocodec=") + c.name + "&resolution=320x240&fps=25"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "") << "quiet prints nothing";

  const FileContents file = decode_file(output);
  ASSERT_TRUE(file.opened);
  EXPECT_EQ(file.codec, c.codec);
  EXPECT_EQ(file.width, 320);
  EXPECT_EQ(file.height, 240);
  EXPECT_EQ(av_q2d(file.frame_rate), 25.0);
  ASSERT_EQ(file.key.size(), static_cast<size_t>(kFrames));
  EXPECT_TRUE(file.key[0]);
  for (size_t i = 1; i < file.pts_us.size(); i++) {
    EXPECT_NEAR(file.pts_us[i] - file.pts_us[i - 1], 40000, 1000) << "packet " << i;
  }
  EXPECT_EQ(file.decode_errors, 0);
  ASSERT_EQ(file.pictures.size(), static_cast<size_t>(kFrames));

  const std::string json = read_text(stats);
  EXPECT_EQ(stat(json, "frames"), kFrames);
  EXPECT_GE(stat(json, "key_frames"), 1);
  EXPECT_EQ(stat(json, "lost_frames"), 0);
  EXPECT_EQ(stat(json, "restarts"), 0);
  EXPECT_NEAR(stat(json, "duration"), kFrames / 25.0, 0.001);

  // The same camera read directly: the encoders are deterministic, so the same frames.
  ryx_sim_reset();
  ryx_test::MapPtr settings = ryx_test::settings_for(c.format, 320, 240);
  ryx_map_set_uint32(settings.get(), "framerate", 25);
  const ryx_test::StreamRun run = ryx_test::run_stream(settings.get(), {TRUE, kFrames, 0});
  ASSERT_EQ(run.frames.size(), static_cast<size_t>(kFrames));
  Decoder decoder(codec_for_format(c.format));
  for (const ryx_test::Frame &frame : run.frames) {
    decoder.decode(frame.bytes.data(), frame.bytes.size());
  }
  decoder.flush();
  ASSERT_EQ(decoder.pictures.size(), file.pictures.size());
  for (size_t i = 0; i < file.pictures.size(); i++) {
    EXPECT_TRUE(file.pictures[i] == decoder.pictures[i]) << "picture " << i;
  }
  ryx_sim_reset();
}

INSTANTIATE_TEST_SUITE_P(
    Codecs, CaptureCodecTest,
    ::testing::Values(CodecCase{"h264", RYX_FORMAT_H264, AV_CODEC_ID_H264, "mp4"},
                      CodecCase{"h264", RYX_FORMAT_H264, AV_CODEC_ID_H264, "mkv"},
                      CodecCase{"h264", RYX_FORMAT_H264, AV_CODEC_ID_H264, "ts"},
                      CodecCase{"h265", RYX_FORMAT_H265, AV_CODEC_ID_HEVC, "mp4"},
                      CodecCase{"h265", RYX_FORMAT_H265, AV_CODEC_ID_HEVC, "mkv"},
                      CodecCase{"h265", RYX_FORMAT_H265, AV_CODEC_ID_HEVC, "ts"},
                      CodecCase{"av1", RYX_FORMAT_AV1, AV_CODEC_ID_AV1, "mp4"},
                      CodecCase{"av1", RYX_FORMAT_AV1, AV_CODEC_ID_AV1, "mkv"},
                      CodecCase{"jpeg", RYX_FORMAT_JPEG, AV_CODEC_ID_MJPEG, "mp4"},
                      CodecCase{"jpeg", RYX_FORMAT_JPEG, AV_CODEC_ID_MJPEG, "mkv"}),
    [](const auto &info) { return std::string(info.param.name) + "_" + info.param.container; });

// Key frames come where they were asked for: in real time at 100 frames per second, a
// request every 0.2 s of stream time with a GOP longer than the capture.
TEST_F(CaptureTest, KeyFrameIntervalPlacesKeyFrames) {
  const std::string output = path("keys.mkv");
  const Result result =
      run_capture({"-q", "--frames", "60", "--keyframe-interval", "0.2", "-o", output, "--options",
                   "videocodec=h264&resolution=320x240&fps=100&videokeyframeinterval=1000"});
  ASSERT_EQ(result.status, 0) << result.err;
  const FileContents file = decode_file(output);
  ASSERT_EQ(file.key.size(), 60u);
  std::vector<size_t> keys;
  for (size_t i = 0; i < file.key.size(); i++) {
    if (file.key[i]) {
      keys.push_back(i);
    }
  }
  // Requests go out at packets 20 and 40. Each key frame comes after its request, and
  // no later than the frames already in flight then allow: the frame the plug-in holds
  // back, those queued in the stream's pool and the one being encoded. On a fast
  // processor the pool is empty and the key frame is the next but one.
  ASSERT_EQ(keys.size(), 3u) << "key frames at " << ::testing::PrintToString(keys);
  EXPECT_EQ(keys[0], 0u);
  EXPECT_GT(keys[1], 20u);
  EXPECT_LE(keys[1], 20 + kLatestKeyFrame);
  EXPECT_GT(keys[2], 40u);
  EXPECT_LE(keys[2], 40 + kLatestKeyFrame);
  EXPECT_EQ(file.decode_errors, 0);
  EXPECT_EQ(file.pictures.size(), 60u);
}

// Each segment-start mark opens the next file; every file starts with a key frame and
// decodes on its own.
TEST_F(CaptureTest, SegmentsGoToFilesOfTheirOwn) {
  const Result result =
      run_capture({"--frames", "50", "--segment-seconds", "0.4", "-o", path("seg.mp4"), "--options",
                   "videocodec=h265&resolution=320x240&fps=50"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.out.find("seg-0003.mp4"), std::string::npos) << result.out;
  size_t total = 0;
  for (const char *name : {"seg-0001.mp4", "seg-0002.mp4", "seg-0003.mp4"}) {
    SCOPED_TRACE(name);
    const FileContents file = decode_file(path(name));
    ASSERT_TRUE(file.opened);
    ASSERT_FALSE(file.key.empty());
    EXPECT_TRUE(file.key[0]);
    EXPECT_EQ(file.decode_errors, 0);
    EXPECT_EQ(file.pictures.size(), file.key.size());
    EXPECT_EQ(file.pts_us[0], 0) << "each file starts at time 0";
    total += file.key.size();
  }
  EXPECT_EQ(total, 50u);
  EXPECT_FALSE(g_file_test(path("seg-0004.mp4").c_str(), G_FILE_TEST_EXISTS));
  EXPECT_FALSE(g_file_test(path("seg.mp4").c_str(), G_FILE_TEST_EXISTS));
}

// Frames the camera produced while the stream was held arrive after the start, in
// order and without a gap.
TEST_F(CaptureTest, PrebufferedFramesArriveAfterStartWithoutGap) {
  const std::string output = path("pre.mkv");
  const std::string stats = path("stats.json");
  const Result result = run_capture({"-q", "--frames", "40", "--prebuffer-ms", "400",
                                     "--start-after", "400", "-o", output, "--stats-json", stats,
                                     "--options", "videocodec=h264&resolution=320x240&fps=50"});
  ASSERT_EQ(result.status, 0) << result.err;
  const FileContents file = decode_file(output);
  ASSERT_EQ(file.key.size(), 40u);
  EXPECT_TRUE(file.key[0]);
  for (size_t i = 1; i < file.pts_us.size(); i++) {
    EXPECT_NEAR(file.pts_us[i] - file.pts_us[i - 1], 20000, 1000) << "packet " << i;
  }
  EXPECT_EQ(file.decode_errors, 0);
  // The camera ran while the stream was held: had the held frames been thrown away,
  // their sequence numbers would be missing.
  EXPECT_EQ(stat(read_text(stats), "lost_frames"), 0);
}

// Ctrl-C stops the capture from the signal thread; the file is finished and plays, and
// the summary says how the capture ended.
TEST_F(CaptureTest, InterruptFinishesThePlayableFile) {
  const std::string output = path("interrupted.mp4");
  const std::string stats = path("stats.json");
  Capture capture({"--duration", "60", "-o", output, "--stats-json", stats, "--options",
                   "videocodec=h264&resolution=320x240&fps=25&videokeyframeinterval=10"});
  ASSERT_TRUE(wait_for_frames(output, 10)) << "no fragment written";
  capture.send(SIGINT);
  const Result result = capture.wait();
  ASSERT_EQ(result.status, 0) << result.err;
  const FileContents file = decode_file(output);
  ASSERT_TRUE(file.opened);
  EXPECT_GE(file.key.size(), 10u);
  EXPECT_EQ(file.pictures.size(), file.key.size());
  EXPECT_EQ(file.decode_errors, 0);
  EXPECT_EQ(stat(read_text(stats), "frames"), static_cast<double>(file.key.size()));
  EXPECT_NE(result.out.find(" restarts; interrupted\n"), std::string::npos)
      << "the summary says the capture was interrupted: " << result.out;
}

// Ctrl-C before the start: the stream is started then, and what the pre-buffer held is
// written, from a key frame on and without a gap, before the capture stops.
TEST_F(CaptureTest, InterruptWhilePrebufferingWritesThePrebuffer) {
  const std::string output = path("held.mkv");
  const std::string stats = path("stats.json");
  Capture capture({"-v", "--duration", "60", "--prebuffer-ms", "1000", "--start-after", "60000",
                   "-o", output, "--stats-json", stats, "--options",
                   "videocodec=h264&resolution=320x240&fps=25&videokeyframeinterval=10"});
  // The service says when the pre-buffer covers the second asked for.
  ASSERT_TRUE(capture.wait_for_stderr("Recording buffering is ok"));
  capture.send(SIGINT);
  const Result result = capture.wait();
  ASSERT_EQ(result.status, 0) << result.err;
  const FileContents file = decode_file(output);
  ASSERT_TRUE(file.opened);
  // At least the second that was asked for, kept from a key frame on; at most that
  // second, the rest of the group in front of it and what came while it drained.
  EXPECT_GE(file.key.size(), 25u);
  EXPECT_LE(file.key.size(), 55u);
  ASSERT_FALSE(file.key.empty());
  EXPECT_TRUE(file.key[0]);
  for (size_t i = 1; i < file.pts_us.size(); i++) {
    EXPECT_NEAR(file.pts_us[i] - file.pts_us[i - 1], 40000, 1000) << "packet " << i;
  }
  EXPECT_EQ(file.decode_errors, 0);
  EXPECT_EQ(file.pictures.size(), file.key.size());
  const std::string json = read_text(stats);
  EXPECT_EQ(stat(json, "frames"), static_cast<double>(file.key.size()));
  EXPECT_EQ(stat(json, "lost_frames"), 0);
}

// Decodes a file cut short and tells whether it holds whole groups of pictures only, all of
// them decodable: what a file written in fragments at each key frame keeps.
void expect_whole_groups(const std::string &file_path, size_t gop, size_t at_least) {
  SCOPED_TRACE(file_path);
  const FileContents file = decode_file(file_path);
  ASSERT_TRUE(file.opened) << "the cut file does not open";
  EXPECT_GE(file.key.size(), at_least);
  EXPECT_EQ(file.key.size() % gop, 0u) << file.key.size() << " packets";
  for (size_t i = 0; i < file.key.size(); i++) {
    EXPECT_EQ(file.key[i], i % gop == 0) << "packet " << i;
  }
  EXPECT_EQ(file.decode_errors, 0);
  EXPECT_EQ(file.pictures.size(), file.key.size());
}

// A capture killed mid-run leaves a file that plays up to its last key frame: MP4 is
// written as fragments, one at each key frame, and every file is flushed packet by
// packet, so that nothing waits in a buffer of the process.
TEST_F(CaptureTest, KilledCaptureKeepsEveryGroupBeforeItsLastKeyFrame) {
  for (const char *container : {"mp4", "mkv"}) {
    SCOPED_TRACE(container);
    const std::string output = path(std::string("killed.") + container);
    Capture capture({"-q", "--duration", "60", "-o", output, "--options",
                     "videocodec=h264&resolution=320x240&fps=25&videokeyframeinterval=10"});
    ASSERT_TRUE(wait_for_frames(output, 20)) << "two groups not written";
    capture.send(SIGKILL);
    const Result result = capture.wait();
    EXPECT_EQ(result.signal, SIGKILL);
    expect_whole_groups(output, 10, 20);
  }
}

// A finished MP4 says how long it is, as a player reads it from the fragments.
TEST_F(CaptureTest, FinishedMp4HasItsDuration) {
  const std::string output = path("whole.mp4");
  const Result result = run_capture({"-q", "--fast", "--frames", "75", "-o", output, "--options",
                                     "videocodec=h265&resolution=320x240&fps=25"});
  ASSERT_EQ(result.status, 0) << result.err;
  AVFormatContext *opened = nullptr;
  ASSERT_EQ(avformat_open_input(&opened, output.c_str(), nullptr, nullptr), 0);
  ryx_reader::AVFormatInputPtr format(opened);
  ASSERT_GE(avformat_find_stream_info(format.get(), nullptr), 0);
  EXPECT_NEAR(format->duration / 1e6, 3.0, 0.001);
}

using ryx_test::SmallDisk;

// A full disk ends the capture with one line naming the file and the cause, exit 1; the
// file plays up to its last fragment.
TEST_F(CaptureTest, FullDiskEndsWithOneLineAndAPlayableFile) {
  SmallDisk disk(path("disk"), 48 * 1024);
  if (!disk.mounted()) {
    GTEST_SKIP() << "cannot mount a tmpfs here: " << disk.error();
  }
  const std::string output = path("disk/full.mp4");
  const Result result =
      run_capture({"-q", "--fast", "--frames", "2000", "-o", output, "--options",
                   "videocodec=h264&resolution=320x240&fps=25&videokeyframeinterval=10"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "ryx-capture: cannot write to " + output + ": No space left on device\n");
  expect_whole_groups(output, 10, 20);
}

// A segment that cannot be written (here on a device that is always full, which needs no
// privilege) fails the capture; the segment before it is complete.
TEST_F(CaptureTest, FullDiskLeavesEarlierSegmentsComplete) {
  ASSERT_EQ(symlink("/dev/full", path("seg-0002.mp4").c_str()), 0) << g_strerror(errno);
  const Result result =
      run_capture({"-q", "--fast", "--frames", "100", "--segment-seconds", "0.4", "-o",
                   path("seg.mp4"), "--options", "videocodec=h264&resolution=320x240&fps=25"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
  EXPECT_NE(result.err.find(path("seg-0002.mp4") + ": No space left on device"), std::string::npos)
      << result.err;
  // The segment is 0.4 s long from its key frame on, give or take a frame.
  const FileContents first = decode_file(path("seg-0001.mp4"));
  ASSERT_TRUE(first.opened);
  EXPECT_GE(first.key.size(), 10u);
  EXPECT_LE(first.key.size(), 11u);
  EXPECT_TRUE(first.key[0]);
  EXPECT_EQ(first.pictures.size(), first.key.size());
  EXPECT_EQ(first.decode_errors, 0);
  EXPECT_FALSE(g_file_test(path("seg-0003.mp4").c_str(), G_FILE_TEST_EXISTS));
}

// A long capture passes 4 GiB: the cut after a write that failed there keeps everything
// before it, on a 32-bit device too (a 32-bit offset would wrap 4.5 GiB to 0.5). The file
// is sparse, so nothing of the 4.5 GiB is written.
TEST_F(CaptureTest, CutPast4GiBKeepsWhatWasWritten) {
  constexpr int64_t kGiB = int64_t{1} << 30;
  constexpr int64_t kWhole = 4 * kGiB + kGiB / 2;
  const std::string file = path("long.mkv");
  const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << g_strerror(errno);
  const char mark[] = "last whole cluster";
  ASSERT_EQ(pwrite(fd, mark, sizeof mark, kWhole - static_cast<int64_t>(sizeof mark)),
            static_cast<ssize_t>(sizeof mark));
  // The broken part of the write that failed.
  ASSERT_EQ(pwrite(fd, "broken", 6, kWhole + 1000), 6);
  close(fd);

  ASSERT_TRUE(ryx_capture::cut_file(file, kWhole));
  GStatBuf st;
  ASSERT_EQ(g_stat(file.c_str(), &st), 0);
  EXPECT_EQ(static_cast<int64_t>(st.st_size), kWhole);
  char read_back[sizeof mark] = {};
  const int in = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(in, 0);
  EXPECT_EQ(pread(in, read_back, sizeof read_back, kWhole - static_cast<int64_t>(sizeof mark)),
            static_cast<ssize_t>(sizeof mark));
  close(in);
  EXPECT_STREQ(read_back, mark);
}

// Values that the plug-in maps to others without an error: the summary says what was
// captured, and one notice line what differs from what was asked for. Options that the
// plug-in accepts and the simulated camera does nothing with (or that the plug-in does not
// give a JPEG stream) get a notice line of their own.
TEST_F(CaptureTest, NoticeSaysWhatDiffersFromTheOptions) {
  struct Case {
    const char *options;
    const char *summary;                // the start of the summary's last line
    std::vector<const char *> notices;  // parts of the notice; none: no notice
  };
  const Case cases[] = {
      {"resolution=1234x77&fps=0&videobitratemode=xyz",
       "h264 1280x720 at 30 fps",
       {"resolution=1234x77 gave 1280x720", "fps=0 gave 30 fps",
        "videobitratemode=xyz was not applied"}},
      {"resolution=QVGA&fps=30000/1001&videobitratemode=vbr", "h264 320x240 at 29.97 fps", {}},
      {"videocodec=h265&resolution=320x240&fps=25", "hevc 320x240 at 25 fps", {}},
      {"videocodec=jpeg&resolution=320x240&fps=25&videobitratemode=abr",
       "mjpeg 320x240 at 25 fps",
       {"videobitratemode=abr was not applied"}},
      {"h264profile=main&resolution=320x240&rotation=90&mirror=1&videomaxbitrate=900",
       "h264 320x240 at 30 fps",
       {"notice: the simulated camera does not apply h264profile, rotation, mirror (accepted "
        "by the plug-in"}},
      {"videocodec=jpeg&resolution=320x240&videokeyframeinterval=5&compression=30",
       "mjpeg 320x240 at 30 fps",
       {"does not apply videokeyframeinterval, compression ("}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.options);
    const Result result =
        run_capture({"-y", "--fast", "--frames", "2", "-o", path("x.mkv"), "--options", c.options});
    ASSERT_EQ(result.status, 0) << result.err;
    const size_t last_line = result.out.rfind('\n', result.out.size() - 2);
    EXPECT_EQ(result.out.compare(last_line + 1, strlen(c.summary), c.summary), 0) << result.out;
    if (c.notices.empty()) {
      EXPECT_EQ(result.err, "");
      continue;
    }
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    EXPECT_EQ(result.err.rfind("ryx-capture: notice: ", 0), 0u) << result.err;
    for (const char *notice : c.notices) {
      EXPECT_NE(result.err.find(notice), std::string::npos) << result.err;
    }
  }
}

// Every failure is one line on stderr and a non-zero exit.
TEST_F(CaptureTest, ErrorsAreOneLine) {
  struct Case {
    const char *name;
    std::vector<std::string> args;
    const char *says;
  };
  const std::string ok_output = path("x.mp4");
  const Case cases[] = {
      {"unknown codec", {"-o", ok_output, "--options", "videocodec=h263"}, "h263"},
      {"bad option value", {"-o", ok_output, "--options", "fps=fast"}, "fps"},
      {"unknown option", {"-o", ok_output, "--options", "color=1&shoesize=9"}, "shoesize"},
      {"unwritable output", {"-o", path("missing/x.mp4")}, "missing/x.mp4"},
      {"unknown extension", {"-o", path("x.avi")}, ".mp4"},
      {"unknown container", {"-o", ok_output, "-f", "avi"}, "-f avi"},
      {"standard output without -f", {"-o", "-"}, "-f"},
      {"segments into standard output",
       {"-o", "-", "-f", "ts", "--segment-seconds", "1"},
       "--segment-seconds"},
      {"video and stats both on standard output",
       {"-o", "-", "-f", "mkv", "--stats-json", "-"},
       "both write to standard output"},
      {"-y and -n", {"-o", ok_output, "-y", "-n"}, "-y and -n"},
      {"standard input looped", {"-o", ok_output, "--source", "-", "--loop"}, "--loop"},
      {"no output", {"--frames", "3"}, "-o"},
      {"plug-in missing", {"-o", ok_output, "--plugin", path("none.so")}, "none.so"},
      {"negative duration", {"-o", ok_output, "--duration", "-1"}, "--duration"},
      {"start without pre-buffer", {"-o", ok_output, "--start-after", "10"}, "--prebuffer-ms"},
      {"AV1 into MPEG-TS",
       {"-o", path("x.ts"), "--options", "videocodec=av1&resolution=320x240"},
       "MPEG-TS"},
      // The plug-in quotes the value raw; printed as it is, it would forge a line.
      {"line break in a value", {"-o", ok_output, "--options", "camera=1%0Afake"}, "1\\nfake"},
      {"escape in a value", {"-o", ok_output, "--options", "camera=%1B%5B2J"}, "\\x1b[2J"},
      // The plug-in logs this failure and returns it too.
      {"stream the service refuses",
       {"-o", ok_output, "--options", "fps=1000"},
       "frame rate 1000 is outside"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--fast", "--frames", "3"});
    const Result result = run_capture(args);
    EXPECT_NE(result.status, 0);
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    EXPECT_EQ(result.err.rfind("ryx-capture: ", 0), 0u) << result.err;
    EXPECT_NE(result.err.find(c.says), std::string::npos) << result.err;
    for (const std::string &file : {ok_output, path("x.ts")}) {
      EXPECT_FALSE(g_file_test(file.c_str(), G_FILE_TEST_EXISTS)) << "no file left behind";
    }
  }
}

// What users of ffmpeg look for: --version, GLib's usage line in the user's locale, a
// value in any script in the options string whatever the locale's character set, and -q,
// which leaves a terminal to warnings and errors: no informational line of the plug-in,
// no notice, no progress.
TEST_F(CaptureTest, CommandLineKeepsItsUsersHabits) {
  const Result version = run_capture({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out.rfind("ryx-capture ", 0), 0u) << version.out;
  EXPECT_NE(version.out.find("\nplug-in: " RYX_CAPTURE_DEFAULT_PLUGIN "\n"), std::string::npos)
      << version.out;

  ryx_test::Streams utf8;
  utf8.environment = {"LC_ALL=C.UTF-8"};
  const Result help = Capture({"--help"}, utf8).wait();
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("ryx-capture [OPTION\u2026] -o OUTPUT"), std::string::npos) << help.out;

  for (const char *locale : {"C", "C.UTF-8"}) {
    SCOPED_TRACE(locale);
    ryx_test::Streams streams;
    streams.environment = {std::string("LC_ALL=") + locale};
    const Result result = Capture({"-v", "-y", "--fast", "--frames", "2", "-o", path("e.mkv"),
                                   "--options", "overlays=\u00e9t\u00e9&resolution=320x240"},
                                  streams)
                              .wait();
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.err.find("'overlays': <'\u00e9t\u00e9'>"), std::string::npos) << result.err;
  }

  for (bool quiet : {false, true}) {
    SCOPED_TRACE(quiet ? "-q" : "without -q");
    ryx_test::Streams terminal;
    terminal.error_terminal = true;
    std::vector<std::string> args = {
        "-y", "--fast",      "--frames",  "2",
        "-o", path("q.mkv"), "--options", "rotation=90&resolution=320x240"};
    if (quiet) {
      args.push_back("-q");
    }
    const Result result = Capture(args, terminal).wait();
    EXPECT_EQ(result.status, 0) << result.err;
    if (quiet) {
      EXPECT_EQ(result.err, "");
      EXPECT_EQ(result.out, "");
    } else {
      EXPECT_NE(result.err.find("ryx-capture: Ryx stream settings: "), std::string::npos)
          << result.err;
      EXPECT_NE(result.err.find("notice: the simulated camera does not apply rotation"),
                std::string::npos)
          << result.err;
    }
  }
}

// --list-options lists the plug-in's own options: each, with a value of its type (or each
// of its words), is what the loaded plug-in's parser takes, and a value of another type
// is refused there with the option named.
TEST_F(CaptureTest, ListedOptionsAreThePluginsOwn) {
  const Result listed = run_capture({"--list-options"});
  ASSERT_EQ(listed.status, 0);
  // Loaded for good, as a framework keeps it: the libraries it brings register GTypes,
  // which cannot be undone.
  void *plugin = dlopen(RYX_CAPTURE_DEFAULT_PLUGIN, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  ASSERT_NE(plugin, nullptr) << dlerror();
  using Parse = gboolean (*)(RyxMap *, const gchar *, GHashTable *, RyxMap *, GError **);
  auto parse = reinterpret_cast<Parse>(dlsym(plugin, "util_parse_options"));
  ASSERT_NE(parse, nullptr);
  RyxMap *capabilities = ryx_map_new();
  for (const char *codec : {"stream.h264", "stream.h265", "stream.av1", "stream.jpeg"}) {
    ryx_map_set_boolean(capabilities, codec, TRUE);
  }
  auto parses = [&](const std::string &options, std::string *why) {
    RyxMap *settings = ryx_map_new();
    GError *error = nullptr;
    const bool ok = parse(settings, options.c_str(), nullptr, capabilities, &error);
    *why = error != nullptr ? error->message : "";
    g_clear_error(&error);
    g_object_unref(settings);
    return ok;
  };

  // The table's columns: name, type, camera, default, values.
  std::istringstream in(listed.out);
  std::vector<std::string> names;
  bool in_table = false;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("OPTION ", 0) == 0) {
      in_table = true;
      continue;
    }
    if (!in_table || line.empty()) {
      in_table = in_table && !line.empty();
      continue;
    }
    std::istringstream columns(line);
    std::string name, type;
    columns >> name >> type;
    names.push_back(name);
    SCOPED_TRACE(line);
    std::vector<std::string> values;
    std::string why;
    if (type == "keyword") {
      const std::string words = line.substr(line.find_last_of(' ', line.find(',')) + 1);
      for (size_t at = 0; at < words.size();) {
        const size_t comma = words.find(", ", at);
        values.push_back(words.substr(at, comma - at));
        at = comma == std::string::npos ? words.size() : comma + 2;
      }
    } else {
      values.push_back(type == "unsigned"   ? "7"
                       : type == "boolean"  ? "yes"
                       : type == "fraction" ? "25/2"
                       : type == "pair"     ? "10x20"
                       : name == "camera"   ? "2"
                                            : "some text");
      if (type != "text") {
        EXPECT_FALSE(parses(name + "=zz", &why)) << "another type is taken";
        EXPECT_NE(why.find("\"" + name + "\""), std::string::npos) << why;
      }
    }
    EXPECT_FALSE(values.empty());
    // The plug-in registers an option of one codec for that codec's streams only.
    const std::string codec = line.find("AV1 only") != std::string::npos ? "videocodec=av1&" : "";
    for (const std::string &value : values) {
      EXPECT_TRUE(parses(codec + name + "=" + value, &why)) << name << "=" << value << ": " << why;
    }
  }
  // The 32 options of the plug-in's table, each once.
  EXPECT_EQ(names.size(), 32u);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end());
  g_object_unref(capabilities);
}

// In-process: the framework host loads the plug-in, the capture's writer writes the file.
struct Sink {
  ryx_capture::OutputWriter *output = nullptr;
  CommonParameters *reader = nullptr;
  ryx_test::LogCapture *log = nullptr;
  GMainLoop *loop = nullptr;
  size_t packets = 0;
  size_t first_after_restart = 0;
  bool restarted = false;
  bool ended = false;
  std::vector<bool> key;
  std::string failure;
};

gboolean stop_reader(gpointer data) {
  auto *sink = static_cast<Sink *>(data);
  sink->reader->stop(sink->reader);
  return G_SOURCE_REMOVE;
}

gboolean sink_packet(gpointer data, AVPacket *packet, gint32) {
  auto *sink = static_cast<Sink *>(data);
  if (packet == nullptr) {
    sink->ended = true;
    g_main_loop_quit(sink->loop);
    return TRUE;
  }
  if (!sink->restarted && sink->log->contains(G_LOG_LEVEL_INFO, "ryx stream restarted")) {
    sink->restarted = true;
    sink->first_after_restart = sink->packets;
  }
  sink->key.push_back(packet->flags & AV_PKT_FLAG_KEY);
  GError *error = nullptr;
  if (!sink->output->write(packet, common_reader_get_caps(sink->reader), false, &error)) {
    sink->failure = error->message;
    g_error_free(error);
  }
  sink->packets++;
  if (sink->packets == 15) {
    ryx_sim_stream_push_error(ryx_sim_last_stream(), RYX_ERROR_CONNECTION_RESET,
                              "connection reset by the test");
  } else if (sink->packets == 30) {
    sink->reader->request_key_frame(sink->reader);
  } else if (sink->packets == 50) {
    g_idle_add(stop_reader, sink);
  }
  return TRUE;
}

gboolean give_up(gpointer data) {
  auto *sink = static_cast<Sink *>(data);
  sink->failure = "timed out";
  g_main_loop_quit(sink->loop);
  return G_SOURCE_REMOVE;
}

// A recoverable error in the middle restarts the stream; the file stays one valid
// stream, the new stream starts with a key frame, and a key-frame request reaches it.
TEST_F(CaptureTest, RestartAndKeyFrameRequestKeepTheFileValid) {
  ryx_sim_reset();
  static RyxSimLiveConfig config = {FALSE, 0, 0};
  ryx_sim_set_source(ryx_sim_live_source(), &config);
  GError *error = nullptr;
  CommonReaderPlugin *plugin = common_reader_plugin_open(RYX_CAPTURE_DEFAULT_PLUGIN, &error);
  ASSERT_NE(plugin, nullptr) << error->message;

  ryx_test::LogCapture log;
  const std::string output_path = path("restart.mkv");
  ryx_capture::OutputWriter output(output_path, "matroska", false, false);
  ASSERT_TRUE(output.check(nullptr));
  GMainLoop *loop = g_main_loop_new(nullptr, FALSE);
  Sink sink;
  sink.output = &output;
  sink.log = &log;
  sink.loop = loop;
  CommonReaderConfig reader_config = {};
  reader_config.on_packet = sink_packet;
  reader_config.user_data = &sink;
  sink.reader = common_reader_create(plugin, &reader_config);
  ASSERT_TRUE(common_reader_setup(
      sink.reader, "videocodec=h264&resolution=320x240&fps=100&videokeyframeinterval=1000", &error))
      << error->message;
  // Only against a hang: an emulated processor takes many times longer than a real one.
  const guint timeout = g_timeout_add_seconds(300, give_up, &sink);
  g_main_loop_run(loop);
  g_source_remove(timeout);
  common_reader_free(sink.reader);
  g_main_loop_unref(loop);
  common_reader_plugin_close(plugin);
  ASSERT_TRUE(output.finish(nullptr));

  EXPECT_EQ(sink.failure, "");
  EXPECT_TRUE(sink.ended);
  EXPECT_EQ(ryx_sim_stream_new_calls()->len, 2u) << "one restart";
  ASSERT_TRUE(sink.restarted);
  ASSERT_LT(sink.first_after_restart, sink.key.size());
  EXPECT_TRUE(sink.key[sink.first_after_restart]) << "the new stream starts with a key frame";
  size_t requested = 0;
  for (size_t i = 31; i < sink.key.size() && !requested; i++) {
    requested = sink.key[i] ? i : 0;
  }
  // Asked for at the delivery of packet 29.
  EXPECT_GT(requested, 30u);
  EXPECT_LE(requested, 29 + kLatestKeyFrame);

  const FileContents file = decode_file(output_path);
  ASSERT_EQ(file.key.size(), 50u);
  EXPECT_EQ(file.key, sink.key);
  EXPECT_EQ(file.decode_errors, 0);
  EXPECT_EQ(file.pictures.size(), 50u);
  for (size_t i = 1; i < file.pts_us.size(); i++) {
    EXPECT_GT(file.pts_us[i], file.pts_us[i - 1]) << "packet " << i;
  }
  ryx_sim_reset();
}

}  // namespace
