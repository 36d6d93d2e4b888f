// option_table.cpp: the plug-in's options, their types, defaults and values.
#include "option_table.h"

#include <cstring>
#include <iterator>

namespace ryx_capture {

namespace {

using T = OptionType;

// Holds the plug-in's options as one constant array and answers from it: a lookup by name, the
// whole list as a span, and the printed table of --list-options. Nothing is built or changed at
// run time, so the pointers and the span handed out stay valid for the whole run. Row order shows
// in the output, since the printer walks the array from top to bottom and its footer speaks of the
// rows from h264profile on.
constexpr PluginOption kOptions[] = {
    {"videocodec", T::kKeyword, "h264", "h264, h265, av1, jpeg", "format"},
    {"camera", T::kText, "1", "a channel number, or quad / all for the quad view", "channel"},
    {"overview", T::kBoolean, "0", "1 picks the overview channel (0)", "channel"},
    {"color", T::kBoolean, "1", "0 for a monochrome picture", nullptr},
    {"compression", T::kUnsigned, "the camera's", "0 to 100", nullptr},
    {"croppos", T::kPair, "none", "X,Y of the crop's corner", nullptr},
    {"cropsize", T::kPair, "none", "WIDTHxHEIGHT of the crop", nullptr},
    {"fps", T::kFraction, "the camera's (30)", "frames per second; 0 is the camera's", "framerate"},
    {"mirror", T::kBoolean, "0", "1 flips the picture left to right", nullptr},
    {"overlays", T::kText, "none", "the overlays to draw", nullptr},
    {"palette", T::kText, "none", "a thermal camera's colour palette", nullptr},
    {"resolution", T::kText, "the channel's (1920x1080)",
     "WIDTHxHEIGHT, or 4CIF, 2CIF, CIF, QCIF, D1, VGA, QVGA; the nearest size the channel has",
     "legacy"},
    {"rotation", T::kUnsigned, "0", "degrees, down to 0, 90, 180 or 270", nullptr},
    {"squarepixel", T::kBoolean, "0", "1 for square pixels", nullptr},
    {"h264profile", T::kKeyword, "the encoder's", "baseline, main, high", nullptr},
    {"videobitratepriority", T::kKeyword, "none", "quality, framerate", nullptr},
    {"videomaxbitrate", T::kUnsigned, "none (quality-based)", "kbit/s", "bitrate"},
    {"videoabrtargetbitrate", T::kUnsigned, "none", "kbit/s, with videobitratemode=abr",
     "abr.target_bitrate"},
    {"videoabrmaxbitrate", T::kUnsigned, "none", "kbit/s, with videobitratemode=abr", "bitrate"},
    {"videoabrretentiontime", T::kUnsigned, "none", "days", nullptr},
    {"videobitratemode", T::kKeyword, "the encoder's", "abr, vbr, mbr", "rc.mode"},
    {"videokeyframeinterval", T::kUnsigned, "32", "frames from one key frame to the next (GOP)",
     "h264.gop_length"},
    {"videoframeskipmode", T::kKeyword, "none", "drop, empty", nullptr},
    {"videolayers", T::kBoolean, "0", "AV1 only", nullptr},
    {"videosigned", T::kBoolean, "0", "H.264, H.265 and AV1 only", nullptr},
    {"videowchromaqpmode", T::kKeyword, "none", "off, on", nullptr},
    {"videowfpsmode", T::kKeyword, "none", "fixed, dynamic", nullptr},
    {"videowgopmode", T::kKeyword, "none", "fixed, dynamic", nullptr},
    {"videowmaxgoplength", T::kUnsigned, "none", "frames", nullptr},
    {"videowminfps", T::kFraction, "none", "frames per second, with videowgopmode=dynamic",
     nullptr},
    {"videowprofile", T::kKeyword, "none", "classic, storage, networkloadbalancing, live", nullptr},
    {"videowstrength", T::kUnsigned, "none", "a number", nullptr},
};

// A row added or dropped stops the build until this number changes too. The order of the rows is
// not checked here.
static_assert(std::size(kOptions) == 32, "the plug-in maps 32 options");

}  // namespace

std::span<const PluginOption> plugin_options() {
  return kOptions;
}

// Walks the rows and compares names exactly, letter case included: "fps" finds its row, "FPS"
// gives nullptr. options_left_alone takes nullptr to mean a name outside the table and passes over
// it, so a caller must test the result before using it.
const PluginOption *plugin_option(const std::string &name) {
  for (const PluginOption &option : kOptions) {
    if (name == option.name) {
      return &option;
    }
  }
  return nullptr;
}

// The switch names every OptionType and has no default, so a compiler that warns about unhandled
// enumerators points here when one is added.
const char *type_name(OptionType type) {
  switch (type) {
    case T::kKeyword:
      return "keyword";
    case T::kText:
      return "text";
    case T::kUnsigned:
      return "unsigned";
    case T::kBoolean:
      return "boolean";
    case T::kFraction:
      return "fraction";
    case T::kPair:
      return "pair";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer; the %s in
  // the table printer then still gets a string.
  return "text";
}

void print_option_table(FILE *out) {
  fprintf(out, "The plug-in's options, for --options 'NAME=VALUE&NAME=VALUE':\n\n");
  fprintf(out, "%-22s %-9s %-6s %-26s %s\n", "OPTION", "TYPE", "CAMERA", "DEFAULT", "VALUES");
  for (const PluginOption &option : kOptions) {
    // The widths repeat the heading's and are minimums: a longer text is not cut but pushes the
    // columns after it to the right. The longest names have 21 characters and fit into the 22.
    fprintf(out, "%-22s %-9s %-6s %-26s %s\n", option.name, type_name(option.type),
            option.camera_key != nullptr ? "yes" : "no", option.fallback, option.values);
  }
  fprintf(out,
          "\nCAMERA says whether the simulated camera acts on the option; the plug-in accepts "
          "every one and\nhands it to the video service. Booleans take 1, true, yes, on, 0, "
          "false, no or off; keywords\nany letter case. Rows from h264profile on configure the "
          "encoder: a JPEG stream has none of them.\n");
}

}  // namespace ryx_capture
