// output_names.cpp: numbered output names, and outputs that would share a file.
#include "output_names.h"

#include <cstdlib>

#include "output_sink.h"

namespace ryx_capture {

namespace {

// Returns FALSE so that a caller can return its result directly. The reason goes in through %s, so
// a "%d" inside it is printed as it stands.
gboolean bad_pattern(GError **error, const std::string &pattern, const char *why) {
  g_set_error(error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE,
              "-o %s: %s; with --streams N the name numbers the files by one %%d, such as "
              "cam-%%02d.mkv for cam-01.mkv, cam-02.mkv, ...",
              pattern.c_str(), why);
  return FALSE;
}

// The name as a path of its own: "./a.mkv" and "a.mkv" are one file.
std::string canonical(const std::string &path) {
  // The null base resolves a relative name against the current directory. This works on the text
  // alone, so the file need not exist yet.
  g_autofree gchar *clean = g_canonicalize_filename(path.c_str(), nullptr);
  return clean;
}

// Whether `name` is one of the numbered names of `path`: its stem, "-", four digits or
// more, its ending.
bool numbered_name_of(const std::string &path, const std::string &name) {
  std::string stem, ext;
  split_output_name(path, &stem, &ext);
  const std::string prefix = stem + "-";
  // The length test comes first: it keeps the prefix and the ending from overlapping and the
  // digits' length below from wrapping. For /v/a.mkv it asks for 5 + 4 + 4 = 13 characters, so
  // /v/a-0002.mkv goes on and /v/a-02.mkv does not.
  if (name.size() < prefix.size() + 4 + ext.size() || name.compare(0, prefix.size(), prefix) != 0 ||
      name.compare(name.size() - ext.size(), ext.size(), ext) != 0) {
    return false;
  }
  const std::string digits = name.substr(prefix.size(), name.size() - prefix.size() - ext.size());
  return digits.find_first_not_of("0123456789") == std::string::npos;
}

}  // namespace

// Expands the pattern by hand, so it never serves as a printf format itself. *name is set only on
// success.
gboolean numbered_output(const std::string &pattern, unsigned number, std::string *name,
                         GError **error) {
  std::string out;
  bool numbered = false;
  for (size_t i = 0; i < pattern.size(); i++) {
    if (pattern[i] != '%') {
      out += pattern[i];
      continue;
    }
    if (i + 1 < pattern.size() && pattern[i + 1] == '%') {
      out += '%';
      i++;
      continue;
    }
    size_t end = i + 1;
    while (end < pattern.size() && g_ascii_isdigit(pattern[end])) {
      end++;
    }
    // A lone "%" at the end, "%5" and "%s" all stop here.
    if (end >= pattern.size() || pattern[end] != 'd') {
      return bad_pattern(error, pattern, "a % that is no %d (write %% for a percent sign)");
    }
    if (numbered) {
      return bad_pattern(error, pattern, "more than one %d");
    }
    // The width is for names that sort in order; a wider one is no name a person means.
    const std::string width = pattern.substr(i + 1, end - i - 1);
    // Two characters at most keep the width within 99, which fits the buffer below with its
    // terminator.
    if (width.size() > 2) {
      return bad_pattern(error, pattern, "a number wider than 99 digits");
    }
    char digits[128];
    // Zeros pad even without a leading 0 in the width: "%3d" turns 7 into 007. A longer number is
    // kept whole, so "%02d" gives 120 for 120.
    g_snprintf(digits, sizeof digits, "%0*u", width.empty() ? 0 : atoi(width.c_str()), number);
    out += digits;
    numbered = true;
    i = end;
  }
  if (!numbered) {
    return bad_pattern(error, pattern, "no %d in the name");
  }
  *name = out;
  return TRUE;
}

// The ending keeps its dot, so stem + ext is the path again. A dot in a folder's name does not
// count: /v.1/cam has no ending.
void split_output_name(const std::string &path, std::string *stem, std::string *ext) {
  const size_t dot = path.find_last_of('.');
  const size_t slash = path.find_last_of('/');
  const bool has_ext = dot != std::string::npos && (slash == std::string::npos || dot > slash);
  *stem = has_ext ? path.substr(0, dot) : path;
  *ext = has_ext ? path.substr(dot) : "";
}

bool outputs_collide(const std::string &a, const std::string &b) {
  // Compared before canonical(), which would turn the name for standard output into a path.
  if (a == kStandardOutput || b == kStandardOutput) {
    return a == b;
  }
  const std::string ca = canonical(a), cb = canonical(b);
  // Tested both ways, since either output may be the one that takes numbers: a.mkv and a-0002.mkv
  // collide in both orders.
  return ca == cb || numbered_name_of(ca, cb) || numbered_name_of(cb, ca);
}

// Compares each pair once and reports the first clash; an empty list or a single output passes.
gboolean check_distinct_outputs(const std::vector<std::string> &outputs, GError **error) {
  for (size_t i = 0; i < outputs.size(); i++) {
    for (size_t j = i + 1; j < outputs.size(); j++) {
      if (outputs_collide(outputs[i], outputs[j])) {
        g_set_error(error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE,
                    "-o %s and -o %s would write into the same file%s: give every stream a "
                    "name of its own",
                    outputs[i].c_str(), outputs[j].c_str(),
                    canonical(outputs[i]) == canonical(outputs[j])
                        ? ""
                        : " (a file takes numbered names for its segments and new codec "
                          "records)");
        return FALSE;
      }
    }
  }
  return TRUE;
}

}  // namespace ryx_capture
