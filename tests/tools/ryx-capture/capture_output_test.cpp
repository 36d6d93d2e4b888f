// capture_output_test.cpp: what a capture does to the files and streams it writes, the
// built tool run as a user runs it: a failed start touches nothing, an existing file is
// replaced only when asked (-y, -n, the question on a terminal), a file of the tool's
// that holds no frame goes, standard output carries each container into ffprobe, and
// the stats go wherever their path leads.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <glib/gstdio.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "small_disk.h"
#include "streams.h"
#include "support/temp_dir.h"
#include "tool_run.h"
#include "verify.h"

namespace {

using ryx_test::read_text;
using ryx_test::Result;
using ryx_test::run_tool;
using ryx_test::Streams;
using ryx_test::ToolRun;

// A small live capture that works.
const std::vector<std::string> kCapture = {"--fast", "--frames", "3", "--options",
                                           "videocodec=h264&resolution=320x240&fps=25"};

constexpr char kPrecious[] = "a file of the user's, which no capture may lose\n";

size_t lines(const std::string &text) {
  return size_t(std::count(text.begin(), text.end(), '\n'));
}

// The frames of a capture's file, as FFmpeg's demuxer splits it; 0 when it cannot open it.
guint64 frames_in(const std::string &path) {
  guint64 units = 0;
  GError *error = nullptr;
  if (!ryx_capture::count_units(path, units, &error)) {
    g_error_free(error);
    return 0;
  }
  return units;
}

std::vector<std::string> with(std::vector<std::string> args, const std::vector<std::string> &more) {
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

class CaptureOutput : public testing::Test {
 protected:
  std::string path(const std::string &name) const { return dir_.path(name); }
  std::string precious(const std::string &name) const { return dir_.write(name, kPrecious); }

 private:
  ryx_test::TempDir dir_;
};

// Whatever stops a capture before its first frame, with overwriting allowed, the file of
// the output's name keeps every byte: it is created only once the muxer took the first
// packet. The failure is one line.
TEST_F(CaptureOutput, FailedStartKeepsTheFileByteForByte) {
  const std::string from_cra =
      ryx_test::recut(path("from_cra.h265"), "h265/cars_320x240.h265", 17, 17);
  const std::string junk = precious("notes.h264");
  struct Case {
    const char *name;
    const char *output;
    std::vector<std::string> args;
    const char *says;
  } cases[] = {
      {"bad option value", "a.mp4", {"--options", "fps=fast"}, "fps"},
      {"unknown option", "a.mp4", {"--options", "shoesize=9"}, "shoesize"},
      {"unknown codec", "a.mkv", {"--options", "videocodec=h263"}, "h263"},
      {"junk source", "a.mkv", {"--source", junk}, junk.c_str()},
      {"plug-in missing", "a.mp4", {"--plugin", path("none.so")}, "none.so"},
      {"JPEG into MPEG-TS", "a.ts", {"--options", "videocodec=jpeg&resolution=320x240"}, "MPEG-TS"},
      {"no packet from the stream", "a.mp4", {"--source", from_cra}, "CRA picture"},
      {"muxer refuses the first packet", "a.mp4", {"--options", "fps=1/1000000"}, "refuses"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string output = precious(c.output);
    const Result result = run_tool(with({"-y", "--fast", "--frames", "3", "-o", output}, c.args));
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(lines(result.err), 1u) << result.err;
    EXPECT_EQ(result.err.rfind("ryx-capture: ", 0), 0u) << result.err;
    EXPECT_NE(result.err.find(c.says), std::string::npos) << result.err;
    EXPECT_EQ(read_text(output), kPrecious);
  }

  // Killed while the stream pre-buffers: nothing of the capture had reached the file.
  const std::string output = precious("held.mkv");
  ToolRun capture(
      with({"-y", "-v", "--prebuffer-ms", "1000", "--start-after", "600000", "-o", output},
           {"--options", "videocodec=h264&resolution=320x240&fps=25"}));
  ASSERT_TRUE(capture.wait_for_stderr("Recording buffering is ok"));
  capture.send(SIGKILL);
  EXPECT_EQ(capture.wait().signal, SIGKILL);
  EXPECT_EQ(read_text(output), kPrecious);
}

// ffmpeg's habits: -y overwrites, -n never does, and without either the tool asks on a
// terminal and refuses elsewhere, before it does anything else. The question covers the
// numbered files of segments too.
TEST_F(CaptureOutput, ExistingFileIsReplacedOnlyWhenAsked) {
  struct Case {
    const char *name;
    std::vector<std::string> flags;
    bool terminal;
    const char *typed;
    int status;
    bool replaced;
    const char *err;  // with X for the file's name
  } cases[] = {
      {"no terminal to ask on",
       {},
       false,
       "",
       1,
       false,
       "ryx-capture: File 'X' already exists. Exiting.\n"},
      {"-n", {"-n"}, true, "y\n", 1, false, "ryx-capture: File 'X' already exists. Exiting.\n"},
      {"-y", {"-y"}, false, "", 0, true, ""},
      {"yes on the terminal",
       {},
       true,
       "y\n",
       0,
       true,
       "File 'X' already exists. Overwrite? [y/N] "},
      {"no on the terminal",
       {},
       true,
       "n\n",
       1,
       false,
       "File 'X' already exists. Overwrite? [y/N] ryx-capture: Not overwriting - exiting\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string output = precious("x.mkv");
    Streams streams;
    streams.input_terminal = c.terminal;
    streams.terminal_input = c.typed;
    const Result result =
        ToolRun(with(with({"-q", "-o", output}, c.flags), kCapture), streams).wait();
    EXPECT_EQ(result.status, c.status) << result.err;
    std::string err = c.err;
    if (const size_t x = err.find('X'); x != std::string::npos) {
      err.replace(x, 1, output);
    }
    EXPECT_EQ(result.err, err);
    EXPECT_EQ(read_text(output) != kPrecious, c.replaced);
    if (c.replaced) {
      EXPECT_EQ(frames_in(output), 3u);
    }
  }

  // A later segment's name is taken: asked about, or refused, at the start.
  const std::string taken = precious("seg-0002.mp4");
  const Result refused =
      run_tool(with({"-q", "--segment-seconds", "0.04", "-o", path("seg.mp4")}, kCapture));
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "ryx-capture: File '" + taken + "' already exists. Exiting.\n");
  EXPECT_FALSE(g_file_test(path("seg-0001.mp4").c_str(), G_FILE_TEST_EXISTS));
  EXPECT_EQ(read_text(taken), kPrecious);

  // A capture into one file takes a numbered name only when the codec record changes (two
  // streams back to back, 17 frames and 4): taken, it ends the capture there.
  const std::string lobby =
      ryx_test::joined(path("lobby.264"), {"h264/SVA_Base_B.264", "h264/BASQP1_Sony_C.jsv"});
  const std::string next = precious("lobby-0002.mkv");
  const Result stopped = run_tool({"-q", "--fast", "--source", lobby, "-o", path("lobby.mkv")});
  EXPECT_EQ(stopped.status, 1);
  EXPECT_EQ(stopped.err,
            "ryx-capture: " + next + " already exists; not overwriting it (-y overwrites)\n");
  EXPECT_EQ(read_text(next), kPrecious);
  EXPECT_EQ(frames_in(path("lobby.mkv")), 17u) << "the file before is complete";
}

// A file that the tool created and that holds no frame is not left behind: a disk that
// takes the header but not the first fragment (MP4, Matroska), or nothing at all
// (MPEG-TS). The line says so.
TEST_F(CaptureOutput, FileOfOursWithoutAFrameIsRemoved) {
  struct Case {
    const char *name;
    bool full;  // the disk is full before the capture
  } cases[] = {{"full.mp4", false}, {"full.mkv", false}, {"full.ts", true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = path(std::string("disk-") + c.name);
    ryx_test::SmallDisk disk(folder, 4096);
    if (!disk.mounted()) {
      GTEST_SKIP() << "cannot mount a tmpfs here: " << disk.error();
    }
    if (c.full) {
      const int fd = open((folder + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0);
      const std::string page(4096, 'x');
      EXPECT_EQ(write(fd, page.data(), page.size()), ssize_t(page.size()));
      close(fd);
    }
    const std::string output = folder + "/" + c.name;
    const Result result =
        run_tool({"-q", "--fast", "--frames", "30", "-o", output, "--options",
                  "videocodec=h264&resolution=320x240&fps=25&videokeyframeinterval=10"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "ryx-capture: cannot write to " + output +
                              ": No space left on device; removed " + output +
                              ", which held no frame\n");
    EXPECT_FALSE(g_file_test(output.c_str(), G_FILE_TEST_EXISTS));
  }
}

// -o - writes the container into standard output, named by -f with FFmpeg's muxer names
// or their short forms, in any letter case: ffprobe reads every frame from the pipe, MP4
// too (fragments behind an empty moov). Everything else the tool says goes to standard
// error. A file's ending is read in any letter case.
TEST_F(CaptureOutput, StandardOutputCarriesEachContainerIntoFfprobe) {
  struct Case {
    const char *format;
    const char *probed;  // ffprobe's format_name
  } cases[] = {
      {"mp4", "mov,mp4,m4a,3gp,3g2,mj2"},
      {"matroska", "matroska,webm"},
      {"mkv", "matroska,webm"},
      {"mpegts", "mpegts"},
      {"TS", "mpegts"},
  };
  const std::vector<std::string> probe = {
      RYX_FFPROBE,     "-v",
      "error",         "-count_frames",
      "-show_entries", "stream=codec_name,nb_read_frames:format=format_name",
      "-of",           "default=noprint_wrappers=1"};
  const std::string expected_frames = "nb_read_frames=10\n";
  for (const Case &c : cases) {
    SCOPED_TRACE(c.format);
    int pipe_fds[2];
    ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
    Streams streams;
    streams.output_fd = pipe_fds[1];
    ToolRun capture({"-o", "-", "-f", c.format, "--fast", "--frames", "10", "--options",
                     "videocodec=h264&resolution=320x240&fps=25"},
                    streams);
    close(pipe_fds[1]);
    const Result probed = ryx_test::run_host(with(probe, {"-"}), pipe_fds[0]);
    close(pipe_fds[0]);
    const Result result = capture.wait();
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(probed.err, "");
    EXPECT_NE(probed.out.find("codec_name=h264\n"), std::string::npos) << probed.out;
    EXPECT_NE(probed.out.find(expected_frames), std::string::npos) << probed.out;
    EXPECT_NE(probed.out.find(std::string("format_name=") + c.probed + "\n"), std::string::npos)
        << probed.out;
    EXPECT_NE(result.err.find("wrote standard output\nh264 320x240 at 25 fps: 10 frames"),
              std::string::npos)
        << result.err;
  }
  // A stream whose codec record changes (two streams back to back, 17 frames and 4): an
  // MPEG-TS stream starts anew in the pipe, which a reader goes on through; a Matroska
  // stream cannot take the second record, and the capture ends there with one line, the
  // stream written so far whole.
  const std::string lobby =
      ryx_test::joined(path("lobby.264"), {"h264/SVA_Base_B.264", "h264/BASQP1_Sony_C.jsv"});
  struct Change {
    const char *format;
    int status;
    const char *frames;
    const char *says;  // the one line on standard error
  } changes[] = {
      {"mpegts", 0, "nb_read_frames=21\n", "at frame 18 (176x144): a new mpegts stream follows"},
      {"matroska", 1, "nb_read_frames=17\n", "which one matroska stream on standard output cannot"},
  };
  for (const Change &c : changes) {
    SCOPED_TRACE(std::string("a new codec record into ") + c.format);
    int pipe_fds[2];
    ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
    Streams streams;
    streams.output_fd = pipe_fds[1];
    ToolRun capture({"-q", "-o", "-", "-f", c.format, "--fast", "--source", lobby}, streams);
    close(pipe_fds[1]);
    const Result probed = ryx_test::run_host(with(probe, {"-"}), pipe_fds[0]);
    close(pipe_fds[0]);
    const Result result = capture.wait();
    EXPECT_EQ(result.status, c.status) << result.err;
    EXPECT_EQ(lines(result.err), 1u) << result.err;
    EXPECT_NE(result.err.find(c.says), std::string::npos) << result.err;
    EXPECT_EQ(probed.err, "");
    EXPECT_NE(probed.out.find(c.frames), std::string::npos) << probed.out;
  }

  const std::string shouting = path("SHOUTING.MKV");
  const Result result = run_tool(with({"-q", "-o", shouting}, kCapture));
  ASSERT_EQ(result.status, 0) << result.err;
  const Result probed = ryx_test::run_host(with(probe, {shouting}));
  EXPECT_NE(probed.out.find("format_name=matroska,webm\n"), std::string::npos) << probed.out;
}

// --stats-json writes through to what its path names, never replacing it: standard output
// for -, the file a link leads to, a FIFO in place. A path that cannot take the report
// fails at the start, before anything is captured, naming the path as given.
TEST_F(CaptureOutput, StatsGoWhereTheirPathLeads) {
  const std::string video = path("v.mkv");
  {
    const Result result = run_tool(with({"-o", video, "--stats-json", "-"}, kCapture));
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out.rfind("{\n  \"frames\": 3,", 0), 0u) << result.out;
    EXPECT_NE(result.err.find("h264 320x240 at 25 fps: 3 frames"), std::string::npos)
        << "the summary goes to standard error: " << result.err;
  }
  {
    const std::string target = precious("target.json");
    const std::string link = path("link.json");
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0) << g_strerror(errno);
    const Result result = run_tool(with({"-y", "-q", "-o", video, "--stats-json", link}, kCapture));
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(g_file_test(link.c_str(), G_FILE_TEST_IS_SYMLINK));
    EXPECT_EQ(read_text(target).rfind("{\n  \"frames\": 3,", 0), 0u);
  }
  {
    const std::string fifo = path("stats.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << g_strerror(errno);
    std::string read_back;
    std::thread reader([&fifo, &read_back] {
      const int fd = open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
      char buffer[4096];
      for (ssize_t n; fd >= 0 && (n = read(fd, buffer, sizeof buffer)) > 0;) {
        read_back.append(buffer, size_t(n));
      }
      if (fd >= 0) {
        close(fd);
      }
    });
    const Result result = run_tool(with({"-y", "-q", "-o", video, "--stats-json", fifo}, kCapture));
    reader.join();
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(read_back.rfind("{\n  \"frames\": 3,", 0), 0u) << read_back;
    GStatBuf st;
    ASSERT_EQ(g_lstat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
  }
  struct Unwritable {
    std::string path;
    std::string why;
  };
  std::vector<Unwritable> unwritable = {
      {path("missing/stats.json"), "no folder " + path("missing")},
      {precious("plain") + "/stats.json", "no folder " + path("plain")},
  };
  if (geteuid() != 0) {  // root writes into any folder
    const std::string locked = path("locked");
    ASSERT_EQ(g_mkdir(locked.c_str(), 0500), 0);
    unwritable.push_back({locked + "/stats.json", "Permission denied"});
  }
  for (const Unwritable &u : unwritable) {
    SCOPED_TRACE(u.path);
    const std::string output = path("never.mkv");
    const Result result = run_tool(with({"-o", output, "--stats-json", u.path}, kCapture));
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "ryx-capture: cannot write the stats to " + u.path + ": " + u.why + "\n");
    EXPECT_FALSE(g_file_test(output.c_str(), G_FILE_TEST_EXISTS)) << "checked before the capture";
  }
}

}  // namespace
