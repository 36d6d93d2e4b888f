// tool_run.h: ryx-capture run as a person runs it, for the tool's tests: its command line,
// what it reads and where it writes, its exit status and what it printed.
#ifndef RYX_TEST_TOOL_RUN_H
#define RYX_TEST_TOOL_RUN_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace ryx_test {

struct Result {
  int status = -1;  // exit status, or -1 when it did not exit normally
  int signal = 0;   // the signal that ended it, if one did
  std::string out;
  std::string err;
};

// What the tool's standard streams are.
struct Streams {
  // Standard input: this file, or else /dev/null; or a terminal, which gets
  // `terminal_input` written to it.
  std::string input_file;
  bool input_terminal = false;
  std::string terminal_input;
  // Standard output: this descriptor (not closed here) instead of a pipe that is read.
  int output_fd = -1;
  // Standard error: a terminal instead of a pipe (what it prints is read all the same).
  bool error_terminal = false;
  // More environment, NAME=VALUE.
  std::vector<std::string> environment;
};

// The tool (the built one unless `program` says), started at once with GLib's criticals
// fatal (a critical ends the run with SIGABRT instead of an exit status), through the
// emulator in a cross build. Spawned and waited for with plain POSIX calls: GSubprocess
// hands its work to GLib's worker thread, whose locking ThreadSanitizer cannot see in
// Debian's GLib.
class ToolRun {
 public:
  explicit ToolRun(const std::vector<std::string> &args, const Streams &streams = {},
                   const std::string &program = "");
  ~ToolRun();
  ToolRun(const ToolRun &) = delete;
  ToolRun &operator=(const ToolRun &) = delete;

  void send(int signal_number);
  // Reads what it prints until `text` is on stderr; false when it ends first or nothing
  // comes for a minute.
  bool wait_for_stderr(const std::string &text);
  // Waits for the end and reads what it printed. No run may print a GLib warning or
  // critical: the tool's own lines all start with "ryx-capture: ".
  Result wait();

 private:
  // Reads what is there on stdout and stderr, waiting up to timeout_ms (-1: no limit) for
  // something; false once both have ended, or on the timeout.
  bool pump(int timeout_ms);

  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  int terminal_in_ = -1;
  Result result_;
};

inline Result run_tool(const std::vector<std::string> &args, const Streams &streams = {}) {
  return ToolRun(args, streams).wait();
}

// What a run wrote: the whole file as text, empty when there is none.
std::string read_text(const std::string &path);
// A number of a --stats-json file: "key": N, the first such key in `json`; -1 when absent.
double stat(const std::string &json, const std::string &key);

// The host's own FFmpeg programs (ffmpeg, ffprobe), run natively also in a cross build:
// the status, standard output and standard error. stdin_fd, when set, is its input.
Result run_host(const std::vector<std::string> &command, int stdin_fd = -1);

}  // namespace ryx_test

#endif  // RYX_TEST_TOOL_RUN_H
