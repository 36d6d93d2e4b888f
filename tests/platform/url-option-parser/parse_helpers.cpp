// parse_helpers.cpp: runs the option parser and shows its results as plain text.
#include "parse_helpers.h"

#include <gtest/gtest.h>

#include <cstring>

namespace ryx_test {

// The tests compare these strings instead of GValues, so the prefix carries the type: an unsigned
// 1 gives "u:1" and a true boolean "b:1", and a value stored with the wrong type fails the
// comparison.
std::string describe(const GValue *value) {
  if (G_VALUE_HOLDS_STRING(value)) {
    const char *text = g_value_get_string(value);
    // A string GValue may hold NULL, and adding a null pointer to a std::string is undefined.
    return std::string("s:") + (text != nullptr ? text : "(null)");
  }
  if (G_VALUE_HOLDS_UINT(value)) {
    return "u:" + std::to_string(g_value_get_uint(value));
  }
  if (G_VALUE_HOLDS_BOOLEAN(value)) {
    return g_value_get_boolean(value) ? "b:1" : "b:0";
  }
  if (G_VALUE_HOLDS(value, URL_OPTION_PARSER_TYPE_FRACTION)) {
    // The parser accepts no negative parts, so "f:-1/-1" in a failure would mean that the getter
    // wrote nothing.
    gint numerator = -1, denominator = -1;
    g_value_get_fraction(value, &numerator, &denominator);
    return "f:" + std::to_string(numerator) + "/" + std::to_string(denominator);
  }
  if (G_VALUE_HOLDS(value, URL_OPTION_PARSER_TYPE_UNSIGNED_PAIR)) {
    guint first = 0, second = 0;
    g_value_get_unsigned_pair(value, &first, &second);
    return "p:" + std::to_string(first) + "," + std::to_string(second);
  }
  // An unexpected type shows up by name in the failed comparison rather than stopping the run.
  return std::string("?:") + G_VALUE_TYPE_NAME(value);
}

// The table is only read and stays the caller's to release. The sorted map makes comparisons
// independent of hash order.
std::map<std::string, std::string> describe(GHashTable *parsed_values) {
  std::map<std::string, std::string> out;
  GHashTableIter iter;
  gpointer key, value;
  g_hash_table_iter_init(&iter, parsed_values);
  while (g_hash_table_iter_next(&iter, &key, &value)) {
    out[static_cast<const char *>(key)] = describe(static_cast<const GValue *>(value));
  }
  return out;
}

ParseResult parse(UrlOptionParserContext *context, std::string_view text, bool exact_copy) {
  ParseResult result;
  GHashTable *table = nullptr;
  GError *error = nullptr;
  if (exact_copy) {
    // The copy is freed at the end of this branch, before the table is described below, so a
    // result that still pointed into the input would be read after its release.
    std::unique_ptr<char[]> copy(new char[text.size()]);
    memcpy(copy.get(), text.data(), text.size());
    result.ok = url_option_parser_parse_len(context, copy.get(), static_cast<gssize>(text.size()),
                                            &table, &error);
  } else {
    std::string terminated(text);
    result.ok = url_option_parser_parse(context, terminated.c_str(), &table, &error);
  }
  // The table and the error are recorded separately from the return value, so a test can notice
  // when the three disagree.
  if (table != nullptr) {
    result.table_set = true;
    result.values = describe(table);
    g_hash_table_unref(table);
  }
  if (error != nullptr) {
    result.has_error = true;
    result.domain = error->domain;
    result.code = error->code;
    result.message = error->message;
    EXPECT_TRUE(g_utf8_validate(error->message, -1, nullptr)) << error->message;
    g_error_free(error);
  }
  return result;
}

ContextPtr new_context() {
  GError *error = nullptr;
  ContextPtr context(url_option_parser_context_new(&error));
  // EXPECT rather than ASSERT, because ASSERT needs a function that returns void.
  EXPECT_NE(nullptr, context);
  EXPECT_EQ(nullptr, error);
  return context;
}

}  // namespace ryx_test
