// option_table.h: the plug-in's options as a user of the capture tool meets them: their
// type, what a stream gets without them, the values they take, and whether the simulated
// camera does anything with them.
//
// The plug-in has no way to list its options, so they are written down here; a test runs
// every row through the plug-in's own parser.
#ifndef RYX_CAPTURE_OPTION_TABLE_H
#define RYX_CAPTURE_OPTION_TABLE_H

#include <cstdio>
#include <span>
#include <string>

namespace ryx_capture {

enum class OptionType {
  kKeyword,   // one word of `values`, in any letter case
  kText,      // any text
  kUnsigned,  // a decimal number
  kBoolean,   // 1, true, yes, on, 0, false, no, off
  kFraction,  // 30 or 30000/1001
  kPair,      // 10,20 or 10x20
};

struct PluginOption {
  const char *name;
  OptionType type;
  const char *fallback;  // what a stream gets without the option
  const char *values;    // what it takes, in words
  // The settings key the simulated camera acts on, when it acts on the option at all;
  // nullptr when the camera ignores it.
  const char *camera_key;
};

// The plug-in's options, in its own order.
std::span<const PluginOption> plugin_options();
const PluginOption *plugin_option(const std::string &name);

// The word for the type, as --list-options prints it.
const char *type_name(OptionType type);

// --list-options: one line per option.
void print_option_table(FILE *out);

}  // namespace ryx_capture

#endif  // RYX_CAPTURE_OPTION_TABLE_H
