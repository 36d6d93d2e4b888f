// capture_replay_test.cpp: ryx-capture with --source and --verify: the command line, and
// the built tool run on real streams as a user runs it.
#include <gtest/gtest.h>

#include "bitstream/annexb.h"
#include "bitstream/nal.h"
#include "options.h"
#include "support/temp_dir.h"
#include "verify.h"

#include <fstream>
#include <iterator>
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
  std::vector<char *> argv = {const_cast<char *>(RYX_CAPTURE_TOOL)};
  for (const std::string &arg : args) {
    argv.push_back(const_cast<char *>(arg.c_str()));
  }
  argv.push_back(nullptr);
  gchar **envp = g_get_environ();
  const gchar *debug = g_environ_getenv(envp, "G_DEBUG");
  const std::string flags = debug != nullptr && *debug != '\0'
                                ? std::string(debug) + ",fatal-criticals"
                                : std::string("fatal-criticals");
  envp = g_environ_setenv(envp, "G_DEBUG", flags.c_str(), TRUE);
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

class CaptureReplay : public testing::Test {
 protected:
  std::string temp(const std::string &name) const { return dir_.path(name); }

 private:
  ryx_test::TempDir dir_;
};

// The verdict a user reads: a line per file, PASS or FAIL with the first differing frame,
// and an exit status of 1 when any file differs. Two streams of different parameter sets
// back to back pass: the packet of the change carries the new record. A stream whose
// parameter sets were cut off with its first picture yields no packet, and fails.
TEST_F(CaptureReplay, VerifyReportsEachFileAndFailsOnADifference) {
  const std::string good = stream("h265/wpp_ctu16.h265");
  const std::string joined = temp("joined.264");
  {
    std::ofstream out(joined, std::ios::binary);
    for (const char *part : {"h264/SVA_Base_B.264", "h264/BASQP1_Sony_C.jsv"}) {
      std::ifstream in(stream(part), std::ios::binary);
      out << in.rdbuf();
    }
  }
  // From the first non-IDR slice on: P pictures without their SPS and PPS.
  const std::string headless = temp("headless.264");
  {
    std::ifstream in(stream("h264/SVA_Base_B.264"), std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                     std::istreambuf_iterator<char>());
    size_t at = bitstream::find_start_code(bytes);
    while (at < bytes.size() &&
           !(at + 3 < bytes.size() &&
             bitstream::h264::nal_type(bytes[at + 3]) == bitstream::h264::kSlice)) {
      at = bitstream::find_start_code(bytes, at + 3);
    }
    ASSERT_LT(at, bytes.size());
    std::ofstream out(headless, std::ios::binary);
    out.write(reinterpret_cast<const char *>(bytes.data() + at),
              std::streamsize(bytes.size() - at));
  }
  const ToolRun pass = run_tool({"--verify", "--source", good, "--source", joined});
  EXPECT_EQ(pass.status, 0) << pass.out;
  EXPECT_EQ(pass.out, "PASS " + good + ": hevc, 12 frames equal\nPASS " + joined +
                          ": h264, 21 frames equal\n");

  const ToolRun fail = run_tool({"--verify", "--source", good, "--source", headless});
  EXPECT_EQ(fail.status, 1) << fail.out;
  EXPECT_NE(fail.out.find("PASS " + good), std::string::npos) << fail.out;
  EXPECT_NE(fail.out.find("FAIL " + headless + ": "), std::string::npos) << fail.out;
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
