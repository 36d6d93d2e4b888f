// tool_command.h: how a test runs one of the tree's programs as a person runs it.
#ifndef RYX_TEST_TOOL_COMMAND_H
#define RYX_TEST_TOOL_COMMAND_H

#include <glib.h>

#include <string>
#include <vector>

namespace ryx_test {

// The program and its arguments, behind the emulator when the tests run under one (a
// cross build): a process under qemu-user cannot exec a program of its own processor
// directly, and the emulator's command (scripts/emulate) is in RYX_TEST_EMULATOR then.
std::vector<std::string> tool_command(const std::string &program,
                                      const std::vector<std::string> &args);

// The test's environment with GLib's criticals fatal, so that a critical ends the run
// with SIGABRT instead of passing unseen. Freed with g_strfreev.
gchar **fatal_criticals_environ();

// argv for the spawn functions: pointers into command, then NULL.
std::vector<char *> argv_of(std::vector<std::string> &command);

}  // namespace ryx_test

#endif  // RYX_TEST_TOOL_COMMAND_H
