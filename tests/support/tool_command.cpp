// tool_command.cpp: command lines and environments of the tree's programs in tests.
#include "support/tool_command.h"

#include <gtest/gtest.h>

namespace ryx_test {

// Prepares what a spawn call needs to run a program: the words, the environment and the pointer
// array. An emulator setting is split by shell quoting rules, so "emu -L root" before a tool with
// one argument gives five words.
std::vector<std::string> tool_command(const std::string &program,
                                      const std::vector<std::string> &args) {
  std::vector<std::string> command;
  const gchar *emulator = g_getenv("RYX_TEST_EMULATOR");
  if (emulator != nullptr && *emulator != '\0') {
    gchar **words = nullptr;
    GError *error = nullptr;
    if (g_shell_parse_argv(emulator, nullptr, &words, &error)) {
      command.assign(words, words + g_strv_length(words));
      g_strfreev(words);
    } else {
      ADD_FAILURE() << "RYX_TEST_EMULATOR: " << error->message;
      g_error_free(error);
    }
  }
  command.push_back(program);
  command.insert(command.end(), args.begin(), args.end());
  return command;
}

gchar **fatal_criticals_environ() {
  gchar **env = g_get_environ();
  const gchar *debug = g_environ_getenv(env, "G_DEBUG");
  const std::string flags = debug != nullptr && *debug != '\0'
                                ? std::string(debug) + ",fatal-criticals"
                                : std::string("fatal-criticals");
  // g_environ_setenv consumes env and may move it, so only its result may be used or freed.
  return g_environ_setenv(env, "G_DEBUG", flags.c_str(), TRUE);
}

// The pointers refer to the caller's strings, so command must outlive argv and stay unchanged
// meanwhile.
std::vector<char *> argv_of(std::vector<std::string> &command) {
  std::vector<char *> argv;
  for (std::string &word : command) {
    argv.push_back(word.data());
  }
  argv.push_back(nullptr);
  return argv;
}

}  // namespace ryx_test
