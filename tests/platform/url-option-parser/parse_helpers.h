// parse_helpers.h: runs the option parser and shows its results as plain text.
#ifndef RYX_TEST_URL_OPTION_PARSER_PARSE_HELPERS_H
#define RYX_TEST_URL_OPTION_PARSER_PARSE_HELPERS_H

#include <glib.h>
#include <url-option-parser.h>

#include <map>
#include <string>
#include <string_view>

#include "common/deleters.h"

namespace ryx_test {

using ContextPtr = ryx_reader::GObjectPtr<UrlOptionParserContext>;

// A parsed value as text: "s:text", "u:7", "b:1", "f:30000/1001", "p:10,20".
std::string describe(const GValue *value);
// Every entry of a parsed-values table, described.
std::map<std::string, std::string> describe(GHashTable *parsed_values);

struct ParseResult {
  bool ok = false;
  bool table_set = false;  // a table was handed out
  std::map<std::string, std::string> values;
  bool has_error = false;
  GQuark domain = 0;
  int code = -1;
  std::string message;
};

// Parses text; with exact_copy, from a heap copy of exactly its bytes with no trailing
// NUL, so that a read past the end is an AddressSanitizer report.
ParseResult parse(UrlOptionParserContext *context, std::string_view text, bool exact_copy = false);

ContextPtr new_context();

}  // namespace ryx_test

#endif  // RYX_TEST_URL_OPTION_PARSER_PARSE_HELPERS_H
