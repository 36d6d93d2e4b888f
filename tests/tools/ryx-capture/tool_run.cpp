// tool_run.cpp: spawning ryx-capture and the host's FFmpeg programs in the tool's tests.
#include "tool_run.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <glib.h>

#include <cerrno>

#include "support/tool_command.h"

namespace ryx_test {

namespace {

// A terminal's two ends: the master for the test, the slave for the tool.
bool open_terminal(int *master, int *slave) {
  *master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  // The slave can be opened only after grantpt and unlockpt. O_NOCTTY keeps either end from
  // becoming the test's own controlling terminal.
  if (*master < 0 || grantpt(*master) != 0 || unlockpt(*master) != 0) {
    return false;
  }
  const char *name = ptsname(*master);
  *slave = name != nullptr ? open(name, O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
  return *slave >= 0;
}

// Reads what is there on the two pipes into their texts, waiting up to timeout_ms (-1:
// no limit) for something; a pipe that ends is closed and its descriptor set to -1. False
// once both have ended, on the timeout, or when poll fails.
bool pump_pipes(int *const fds[2], std::string *const texts[2], int timeout_ms) {
  // poll ignores an entry with a negative descriptor and leaves its revents at 0, so a pipe that
  // has ended can keep its place in the array.
  pollfd polled[2] = {{*fds[0], POLLIN, 0}, {*fds[1], POLLIN, 0}};
  if (*fds[0] < 0 && *fds[1] < 0) {
    return false;
  }
  const int ready = poll(polled, 2, timeout_ms);
  // An interrupted poll is no failure: revents are still 0, the loop below reads nothing, and the
  // caller is told to go on.
  if (ready < 0 && errno != EINTR) {
    ADD_FAILURE() << "poll: " << g_strerror(errno);
    return false;
  }
  if (ready == 0) {
    return false;
  }
  for (int i = 0; i < 2; i++) {
    // Any event leads to a read, not just POLLIN: a hangup is reported unasked, and the read then
    // tells whether data or the end comes next.
    if (polled[i].fd < 0 || polled[i].revents == 0) {
      continue;
    }
    char buffer[4096];
    // One read per pipe and call, which cannot block after poll's report; anything beyond 4096
    // bytes waits for the next call.
    const ssize_t n = read(polled[i].fd, buffer, sizeof(buffer));
    if (n > 0) {
      texts[i]->append(buffer, size_t(n));
    } else if (n == 0 || errno != EINTR) {
      // A terminal whose last writer closed it reads EIO.
      close(*fds[i]);
      *fds[i] = -1;
    }
  }
  return *fds[0] >= 0 || *fds[1] >= 0;
}

// Waits for the process and puts how it ended into the result.
void reap(pid_t pid, Result *result) {
  int status = 0;
  // A signal caught by the test can interrupt waitpid, which then has to be called again to
  // collect the child.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) {
    result->status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result->signal = WTERMSIG(status);
  }
}

// Returns an array that the caller frees with g_strfreev. An entry is split at its first equals
// sign, so "A=b=c" sets A to "b=c"; a later entry replaces an earlier one of the same name.
gchar **environment_with(const std::vector<std::string> &extra) {
  gchar **env = fatal_criticals_environ();
  for (const std::string &entry : extra) {
    const size_t equals = entry.find('=');
    env = g_environ_setenv(env, entry.substr(0, equals).c_str(), entry.substr(equals + 1).c_str(),
                           TRUE);
  }
  return env;
}

}  // namespace

ToolRun::ToolRun(const std::vector<std::string> &args, const Streams &streams,
                 const std::string &program) {
  gchar **env = environment_with(streams.environment);
  std::vector<std::string> command =
      tool_command(program.empty() ? std::string(RYX_CAPTURE_BINARY) : program, args);
  std::vector<char *> argv = argv_of(command);
  int out[2] = {-1, -1}, err[2] = {-1, -1}, in_slave = -1;
  // With an output_fd from the caller no pipe is made for stdout: out_ stays -1 and the result's
  // out stays empty.
  const bool piped_out = streams.output_fd < 0;
  // O_CLOEXEC keeps the original descriptors out of the child, which gets only the copies that
  // dup2 makes as 0, 1 and 2.
  bool made = (!piped_out || pipe2(out, O_CLOEXEC) == 0);
  if (streams.error_terminal) {
    made = made && open_terminal(&err[0], &err[1]);
  } else {
    made = made && pipe2(err, O_CLOEXEC) == 0;
  }
  if (streams.input_terminal) {
    made = made && open_terminal(&terminal_in_, &in_slave);
  }
  if (!made) {
    ADD_FAILURE() << "cannot make the tool's streams: " << g_strerror(errno);
    g_strfreev(env);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (streams.input_terminal) {
    posix_spawn_file_actions_adddup2(&actions, in_slave, STDIN_FILENO);
  } else {
    const std::string input = streams.input_file.empty() ? "/dev/null" : streams.input_file;
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, input.c_str(), O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, piped_out ? out[1] : streams.output_fd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  const int failed = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), env);
  posix_spawn_file_actions_destroy(&actions);
  g_strfreev(env);
  // The child's ends must be closed here: while the test itself held a write end, the pipes would
  // never report their end and wait() would hang.
  for (int fd : {out[1], err[1], in_slave}) {
    if (fd >= 0) {
      close(fd);
    }
  }
  out_ = out[0];
  err_ = err[0];
  // posix_spawn returns the error number instead of setting errno. Setting pid_ to -1 makes
  // send(), wait() and the destructor leave the process alone; the destructor still closes the
  // read ends.
  if (failed != 0) {
    ADD_FAILURE() << "cannot run the tool: " << g_strerror(failed);
    pid_ = -1;
    return;
  }
  // The terminal holds the typed text until the tool reads it. The master stays open until the
  // destructor, since closing it would hang up the tool's stdin.
  if (terminal_in_ >= 0 && !streams.terminal_input.empty() &&
      write(terminal_in_, streams.terminal_input.data(), streams.terminal_input.size()) < 0) {
    ADD_FAILURE() << "cannot type into the terminal: " << g_strerror(errno);
  }
}

ToolRun::~ToolRun() {
  // A tool still running is killed, then wait() drains its output and reaps it, so no zombie is
  // left; the check for GLib messages runs here too.
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    wait();
  }
  for (int fd : {out_, err_, terminal_in_}) {
    if (fd >= 0) {
      close(fd);
    }
  }
}

void ToolRun::send(int signal_number) {
  // After wait() pid_ is -1, which kill would take as every process the test may signal.
  if (pid_ > 0) {
    kill(pid_, signal_number);
  }
}

bool ToolRun::wait_for_stderr(const std::string &text) {
  // The search covers all of stderr so far, so text that came before the call, or split over two
  // reads, is found. The 60 seconds start anew with each output on either pipe; they don't limit
  // the whole wait.
  while (result_.err.find(text) == std::string::npos) {
    if (!pump(60000)) {
      return false;
    }
  }
  return true;
}

Result ToolRun::wait() {
  if (pid_ <= 0) {
    return result_;
  }
  // Output is drained before the process is reaped: a tool blocked on a full pipe would never
  // exit, and waitpid would never return.
  while (pump(-1)) {
  }
  Result result = result_;
  reap(pid_, &result);
  pid_ = -1;
  for (const char *glib_line : {"CRITICAL **", "WARNING **"}) {
    EXPECT_EQ(result.err.find(glib_line), std::string::npos) << result.err;
  }
  return result;
}

bool ToolRun::pump(int timeout_ms) {
  // The members' addresses are passed so that pump_pipes can set an ended one to -1, and the
  // destructor doesn't close it again.
  int *fds[2] = {&out_, &err_};
  std::string *texts[2] = {&result_.out, &result_.err};
  return pump_pipes(fds, texts, timeout_ms);
}

// Runs the program to its end, looking it up in PATH, and returns its output and how it ended.
// stdin_fd stays the caller's to close; when negative, the program reads an empty input.
Result run_host(const std::vector<std::string> &command, int stdin_fd) {
  std::vector<std::string> words = command;
  std::vector<char *> argv = argv_of(words);
  int out[2], err[2];
  Result result;
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "cannot make pipes: " << g_strerror(errno);
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdin_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, stdin_fd, STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  pid_t pid = -1;
  // The host's programs get the host's environment as it is.
  const int failed = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // As in ToolRun, the test's write ends have to go before the pipes can report their end.
  close(out[1]);
  close(err[1]);
  if (failed != 0) {
    ADD_FAILURE() << "cannot run " << command[0] << ": " << g_strerror(failed);
    close(out[0]);
    close(err[0]);
    return result;
  }
  int *fds[2] = {&out[0], &err[0]};
  std::string *texts[2] = {&result.out, &result.err};
  while (pump_pipes(fds, texts, -1)) {
  }
  for (int fd : {out[0], err[0]}) {
    // Pipes that ended are already closed and -1; one is still open here only if poll failed.
    if (fd >= 0) {
      close(fd);
    }
  }
  reap(pid, &result);
  return result;
}

std::string read_text(const std::string &path) {
  g_autofree gchar *text = nullptr;
  gsize length = 0;
  // A file that can't be read gives the same empty string as an empty one. The length is passed on
  // so that zero bytes in the text don't cut it short.
  if (!g_file_get_contents(path.c_str(), &text, &length, nullptr)) {
    return "";
  }
  return std::string(text, length);
}

double stat(const std::string &json, const std::string &key) {
  const size_t at = json.find("\"" + key + "\":");
  // The 3 skips the key's two quotes and the colon: for frames in {"frames":25} at is 1, and the
  // number starts at 1 + 6 + 3 = 10. The first match counts, a missing key gives -1, and
  // g_ascii_strtod reads a decimal point in any locale.
  return at == std::string::npos ? -1 : g_ascii_strtod(json.c_str() + at + key.size() + 3, nullptr);
}

}  // namespace ryx_test
