// The URL option parser stand-in: what a string parses into, and what it is refused for.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "parse_helpers.h"

namespace {

using ryx_test::ContextPtr;
using ryx_test::new_context;
using ryx_test::parse;
using Values = std::map<std::string, std::string>;

// Plain int, like the code field of GError and ParseResult::code, so the comparisons below need no
// casts.
constexpr int kFailed = URL_OPTION_PARSER_ERROR_FAILED;
constexpr int kUnknown = URL_OPTION_PARSER_ERROR_UNKNOWN_OPTION;
constexpr int kInvalid = URL_OPTION_PARSER_ERROR_INVALID_VALUE;
constexpr int kNoVideo = URL_OPTION_PARSER_ERROR_NO_VIDEO;
constexpr int kSyntax = URL_OPTION_PARSER_ERROR_SYNTAX;

// One string that must parse. The name becomes part of the test's name, so it must stay unique in
// the table even after the suite below turns punctuation and spaces into underscores. The values
// are the complete expected result in the notation of describe().
struct Accepted {
  const char *name;
  const char *options;
  Values values;
};

// Syntax and value types of the parser's own vocabulary.
const Accepted kAccepted[] = {
    {"empty string", "", {}},
    {"only the question mark", "?", {}},
    {"leading question mark", "?fps=25", {{"fps", "f:25/1"}}},
    {"empty pairs between and after",
     "&&fps=25&&mirror=1&",
     {{"fps", "f:25/1"}, {"mirror", "b:1"}}},
    {"fraction", "fps=30000/1001", {{"fps", "f:30000/1001"}}},
    {"fraction of zero", "videowminfps=0/1", {{"videowminfps", "f:0/1"}}},
    {"largest fraction", "fps=2147483647/2147483647", {{"fps", "f:2147483647/2147483647"}}},
    {"pair with comma", "croppos=10,20", {{"croppos", "p:10,20"}}},
    {"pair with x", "cropsize=1280x720", {{"cropsize", "p:1280,720"}}},
    {"pair with capital X", "cropsize=1280X720", {{"cropsize", "p:1280,720"}}},
    {"largest unsigned", "rotation=4294967295", {{"rotation", "u:4294967295"}}},
    {"leading zeros", "videomaxbitrate=000123", {{"videomaxbitrate", "u:123"}}},
    {"compression at its limit", "compression=100", {{"compression", "u:100"}}},
    {"booleans in any case",
     "mirror=TRUE&overview=Off&squarepixel=yes",
     {{"mirror", "b:1"}, {"overview", "b:0"}, {"squarepixel", "b:1"}}},
    // "color" reads as whether the picture is monochrome.
    {"color is stored negated", "color=0", {{"color", "b:1"}}},
    {"color on is not monochrome", "color=1", {{"color", "b:0"}}},
    {"empty string value", "overlays=", {{"overlays", "s:"}}},
    {"percent-decoding of value and name",
     "overlays=a%20b%2Fc%3D%26&%70alette=iron",
     {{"overlays", "s:a b/c=&"}, {"palette", "s:iron"}}},
    {"plus stays a plus", "overlays=a+b", {{"overlays", "s:a+b"}}},
    {"second equals sign belongs to the value", "overlays=a=b", {{"overlays", "s:a=b"}}},
    {"UTF-8 text", "overlays=%E2%9C%93%C3%A9", {{"overlays", "s:\u2713\u00e9"}}},
    {"keyword strings are not checked by the parser",
     "videobitratepriority=other&h264profile=HIGH",
     {{"videobitratepriority", "s:other"}, {"h264profile", "s:HIGH"}}},
    {"codec in another case keeps its text", "videocodec=H265", {{"videocodec", "s:H265"}}},
    {"video requested", "video=1", {{"video", "b:1"}}},
};

// One test per row of kAccepted, so a failing row is reported by its own name and the others still
// run.
class AcceptedTest : public testing::TestWithParam<Accepted> {};

TEST_P(AcceptedTest, ParsesIntoTypedValues) {
  ContextPtr context = new_context();
  auto result = parse(context.get(), GetParam().options);
  // Stops here on a refusal and prints the parser's message, which says more than a comparison
  // with an empty map would.
  ASSERT_TRUE(result.ok) << result.message;
  EXPECT_FALSE(result.has_error);
  // Whole maps are compared, so an extra entry fails the test just as a missing or wrongly typed
  // one does.
  EXPECT_EQ(GetParam().values, result.values);
}

// GoogleTest allows only ASCII letters, digits and underscores in parameter names, so "pair with
// x" becomes "pair_with_x".
INSTANTIATE_TEST_SUITE_P(Parser, AcceptedTest, testing::ValuesIn(kAccepted), [](const auto &info) {
  std::string name = info.param.name;
  for (char &c : name) {
    if (!g_ascii_isalnum(c)) {
      c = '_';
    }
  }
  return name;
});

// One string that must be refused, with the exact code and text. Rewording a message in the parser
// means changing the rows here too.
struct Refused {
  const char *options;
  int code;
  const char *message;  // the whole message
};

// The rows keep two kinds of bad value apart. "Invalid value" means the text has the wrong form,
// as in "30/1/2", while "value out of range" means the form is right but a number does not fit, as
// in "1/0". When both apply, form wins: "4294967296,1" is out of range, but "4294967296,y" is
// invalid. Syntax messages quote the pair as written, with its escapes, while value messages quote
// the decoded text, so "%2090" appears as " 90".
const Refused kRefused[] = {
    {"fps", kSyntax, "malformed option \"fps\": no \"=\" between name and value"},
    {"mirror=1&=1", kSyntax, "malformed option \"=1\": no name before \"=\""},
    {"overlays=50%", kSyntax,
     "malformed option \"overlays=50%\": it holds a \"%\" not followed by two hexadecimal "
     "digits"},
    {"overlays=%4", kSyntax,
     "malformed option \"overlays=%4\": it holds a \"%\" not followed by two hexadecimal "
     "digits"},
    {"overlays=%zz", kSyntax,
     "malformed option \"overlays=%zz\": it holds a \"%\" not followed by two hexadecimal "
     "digits"},
    {"overlays=a%00b", kSyntax, "malformed option \"overlays=a%00b\": it holds a NUL byte"},
    {"overlays=%FF", kSyntax, "malformed option \"overlays=%FF\": it holds text that is not UTF-8"},
    {"overlays=\xC3(", kSyntax,
     "malformed option \"overlays=\\xc3(\": it holds text that is not UTF-8"},
    {"fps=25&fps=30", kInvalid, "option \"fps\" given more than once (again with \"30\")"},
    {"bogus=1", kUnknown, "unknown option \"bogus\" (value \"1\")"},
    {"FPS=25", kUnknown, "unknown option \"FPS\" (value \"25\")"},
    {"rotation=4294967296", kInvalid,
     "value out of range for option \"rotation\": \"4294967296\" (expected an unsigned number "
     "from 0 to 4294967295)"},
    {"rotation=99999999999999999999999", kInvalid,
     "value out of range for option \"rotation\": \"99999999999999999999999\" (expected an "
     "unsigned number from 0 to 4294967295)"},
    {"compression=101", kInvalid,
     "value out of range for option \"compression\": \"101\" (expected an unsigned number from "
     "0 to 100)"},
    {"rotation=-90", kInvalid,
     "invalid value for option \"rotation\": \"-90\" (expected an unsigned number from 0 to "
     "4294967295)"},
    {"rotation=%2090", kInvalid,
     "invalid value for option \"rotation\": \" 90\" (expected an unsigned number from 0 to "
     "4294967295)"},
    {"rotation=+90", kInvalid,
     "invalid value for option \"rotation\": \"+90\" (expected an unsigned number from 0 to "
     "4294967295)"},
    {"videomaxbitrate=", kInvalid,
     "invalid value for option \"videomaxbitrate\": \"\" (expected an unsigned number from 0 to "
     "4294967295)"},
    {"mirror=2", kInvalid,
     "invalid value for option \"mirror\": \"2\" (expected 1, true, yes, on, 0, false, no or off)"},
    {"fps=1/0", kInvalid,
     "value out of range for option \"fps\": \"1/0\" (expected a fraction such as 30000/1001 or "
     "30, numerator 0 to 2147483647, denominator 1 to 2147483647)"},
    {"fps=2147483648", kInvalid,
     "value out of range for option \"fps\": \"2147483648\" (expected a fraction such as "
     "30000/1001 or 30, numerator 0 to 2147483647, denominator 1 to 2147483647)"},
    {"fps=30/", kInvalid,
     "invalid value for option \"fps\": \"30/\" (expected a fraction such as 30000/1001 or 30, "
     "numerator 0 to 2147483647, denominator 1 to 2147483647)"},
    {"fps=30/1/2", kInvalid,
     "invalid value for option \"fps\": \"30/1/2\" (expected a fraction such as 30000/1001 or "
     "30, numerator 0 to 2147483647, denominator 1 to 2147483647)"},
    {"fps=29.97", kInvalid,
     "invalid value for option \"fps\": \"29.97\" (expected a fraction such as 30000/1001 or 30, "
     "numerator 0 to 2147483647, denominator 1 to 2147483647)"},
    {"croppos=10", kInvalid,
     "invalid value for option \"croppos\": \"10\" (expected two unsigned numbers such as 10,20 "
     "or 10x20)"},
    {"croppos=10,20,30", kInvalid,
     "invalid value for option \"croppos\": \"10,20,30\" (expected two unsigned numbers such as "
     "10,20 or 10x20)"},
    {"croppos=4294967296,1", kInvalid,
     "value out of range for option \"croppos\": \"4294967296,1\" (expected two unsigned numbers "
     "such as 10,20 or 10x20)"},
    {"croppos=4294967296,y", kInvalid,
     "invalid value for option \"croppos\": \"4294967296,y\" (expected two unsigned numbers such "
     "as 10,20 or 10x20)"},
    {"videocodec=mpeg4", kInvalid,
     "unsupported codec for option \"videocodec\": \"mpeg4\" (supported: h264, h265, av1, jpeg)"},
};

TEST(Parser, RefusesMalformedAndInvalidOptions) {
  for (const auto &refused : kRefused) {
    // A fresh context for each row, so that nothing left by one refused string can affect the
    // next.
    ContextPtr context = new_context();
    auto result = parse(context.get(), refused.options);
    EXPECT_FALSE(result.ok) << refused.options;
    EXPECT_FALSE(result.table_set) << refused.options;
    // Error codes have meaning only within their domain, so the domain is checked along with the
    // code.
    EXPECT_EQ(URL_OPTION_PARSER_ERROR, result.domain) << refused.options;
    EXPECT_EQ(refused.code, result.code) << refused.options;
    // The message is a std::string, so this compares the text and not the pointers.
    EXPECT_EQ(refused.message, result.message) << refused.options;
  }
}

TEST(Parser, MessagesEscapeControlCharacters) {
  ContextPtr context = new_context();
  // The value decodes to an "a", a newline and a quotation mark. The message must show the newline
  // as \x0a and put a backslash before the quotation mark, so that it stays on one line and the
  // end of the quoted value remains clear.
  auto result = parse(context.get(), "bogus=a%0Ab%22");
  EXPECT_EQ(kUnknown, result.code);
  EXPECT_EQ("unknown option \"bogus\" (value \"a\\x0ab\\\"\")", result.message);
}

// Logs show the domain by its name, and other code may find it by that name.
TEST(Parser, ErrorDomainIsNamedAsWritten) {
  EXPECT_STREQ("url-option-parser-error-quark", g_quark_to_string(URL_OPTION_PARSER_ERROR));
  // g_quark_try_string does not create a quark and gives 0 for a string not yet registered. It can
  // therefore match only because the domain is already registered under exactly this name; the
  // check above has used the domain by then.
  EXPECT_EQ(URL_OPTION_PARSER_ERROR, g_quark_try_string("url-option-parser-error-quark"));
}

TEST(Parser, NullOptionsStringIsAnError) {
  ContextPtr context = new_context();
  // Any non-null pointer would do here, and it is never followed. Starting from null could not
  // show that the parser itself sets the table to null on failure.
  GHashTable *table = reinterpret_cast<GHashTable *>(&table);
  GError *error = nullptr;
  EXPECT_FALSE(url_option_parser_parse(context.get(), nullptr, &table, &error));
  EXPECT_EQ(nullptr, table);
  ASSERT_NE(nullptr, error);
  EXPECT_EQ(kFailed, error->code);
  g_error_free(error);
}

TEST(Parser, LengthBoundsTheString) {
  ContextPtr context = new_context();
  GHashTable *table = nullptr;
  // Stays null through the successful call below, as GLib requires of an error location that is
  // passed on to another call.
  GError *error = nullptr;
  // The bytes after the length are not part of the options.
  ASSERT_TRUE(url_option_parser_parse_len(context.get(), "fps=25&bogus=1", 6, &table, &error));
  // Six bytes cover "fps=25" exactly. Had the parser read on to the terminator, "bogus" would have
  // made it fail as an unknown option.
  EXPECT_EQ((Values{{"fps", "f:25/1"}}), ryx_test::describe(table));
  g_hash_table_unref(table);
  // A NUL byte inside the length is malformed, never an early end.
  const char with_nul[] = "fps=25\0&mirror=1";
  // The size without the literal's own terminator is 16 bytes: six for "fps=25", one for the NUL
  // inside and nine for "&mirror=1". The embedded NUL is thus part of the input, and the message
  // quotes the pair up to the next "&" with the NUL shown as \x00.
  EXPECT_FALSE(
      url_option_parser_parse_len(context.get(), with_nul, sizeof with_nul - 1, &table, &error));
  ASSERT_NE(nullptr, error);
  EXPECT_EQ(kSyntax, error->code);
  EXPECT_STREQ("malformed option \"fps=25\\x00\": it holds a NUL byte", error->message);
  g_error_free(error);
}

// ---- Media types ---------------------------------------------------------------------

void set_media_types(UrlOptionParserContext *context, const char *default_type,
                     std::vector<const char *> types) {
  // The parser takes a list ended by a null pointer. The vector is passed by value, so the
  // caller's list is not changed. An empty vector becomes a list holding just the terminator,
  // which means no supported types and differs from a null list, which is refused.
  types.push_back(nullptr);
  GError *error = nullptr;
  ASSERT_TRUE(url_option_parser_set_supported_video_media_types(context, default_type, types.data(),
                                                                &error));
}

TEST(MediaTypes, CodecChoosesAmongTheSupportedOnes) {
  ContextPtr context = new_context();
  // The order given here is also the order in which the message below lists the supported codecs.
  set_media_types(context.get(), "jpeg", {"jpeg", "h265"});
  EXPECT_TRUE(parse(context.get(), "videocodec=h265").ok);
  // Codec names match without regard to case, although option names do not: "FPS" is refused as
  // unknown above.
  EXPECT_TRUE(parse(context.get(), "videocodec=JPEG").ok);
  auto result = parse(context.get(), "videocodec=h264");
  EXPECT_EQ(kInvalid, result.code);
  EXPECT_EQ("unsupported codec for option \"videocodec\": \"h264\" (supported: jpeg, h265)",
            result.message);
}

TEST(MediaTypes, NoneSupportedStillParsesWithTheDefault) {
  ContextPtr context = new_context();
  // The default type need not be in the supported list. It applies when the string names no codec,
  // whereas a codec that the string names is checked against the list, so the same "h264" is
  // refused further down.
  set_media_types(context.get(), "h264", {});
  auto result = parse(context.get(), "fps=25");
  EXPECT_TRUE(result.ok) << result.message;
  result = parse(context.get(), "videocodec=h264");
  EXPECT_EQ(kInvalid, result.code);
  EXPECT_EQ("unsupported codec for option \"videocodec\": \"h264\" (supported: none)",
            result.message);
}

TEST(MediaTypes, ListIsCopied) {
  ContextPtr context = new_context();
  gchar **types = g_strsplit("av1,h265", ",", -1);
  GError *error = nullptr;
  ASSERT_TRUE(url_option_parser_set_supported_video_media_types(
      context.get(), "av1", const_cast<const gchar *const *>(types), &error));
  // Freed before the parse on purpose. If the context had kept the pointers, looking up "av1"
  // would read released memory.
  g_strfreev(types);
  EXPECT_TRUE(parse(context.get(), "videocodec=av1").ok);
}

TEST(MediaTypes, RefusesMissingNames) {
  ContextPtr context = new_context();
  // The empty name comes after a good one, so a check of the first entry alone would not find it.
  const char *const empty_name[] = {"h264", "", nullptr};
  // Neither list here names h265. That "videocodec=h265" still parses after the loop shows that no
  // refused call replaced the setting, not even in part.
  const char *const types[] = {"h264", nullptr};
  struct {
    const char *default_type;
    const char *const *types;
  } cases[] = {{nullptr, types}, {"", types}, {"h264", nullptr}, {"h264", empty_name}};
  for (const auto &c : cases) {
    // Declared inside the loop so that each call starts with a null error, since g_error_free does
    // not reset the pointer.
    GError *error = nullptr;
    EXPECT_FALSE(url_option_parser_set_supported_video_media_types(context.get(), c.default_type,
                                                                   c.types, &error));
    ASSERT_NE(nullptr, error);
    EXPECT_EQ(kFailed, error->code);
    g_error_free(error);
  }
  // The earlier setting stays.
  EXPECT_TRUE(parse(context.get(), "videocodec=h265").ok);
}

// ---- Registered options --------------------------------------------------------------

TEST(RegisteredOptions, BelongOnlyToTheirMediaTypes) {
  ContextPtr context = new_context();
  // The same option is registered once per media type; jpeg is left out so that the refusal below
  // can be tested.
  for (const char *type : {"h264", "h265", "av1"}) {
    ASSERT_TRUE(
        url_option_parser_add_option(context.get(), type, "videosigned", parse_bool, nullptr));
  }
  // No codec is named, so the context's default type decides whether the option is valid. That
  // default is not added to the result, which holds videosigned alone.
  auto result = parse(context.get(), "videosigned=yes");
  ASSERT_TRUE(result.ok) << result.message;
  EXPECT_EQ((Values{{"videosigned", "b:1"}}), result.values);
  result = parse(context.get(), "videocodec=av1&videosigned=0");
  EXPECT_EQ((Values{{"videocodec", "s:av1"}, {"videosigned", "b:0"}}), result.values);

  // The codec stands after the option it rules out, so the media type must be settled from the
  // whole string before options are checked against it. The message gives the type as "jpeg", not
  // as the string spelled it.
  result = parse(context.get(), "videosigned=1&videocodec=Jpeg");
  EXPECT_EQ(kInvalid, result.code);
  EXPECT_EQ("option \"videosigned\" (value \"1\") is not valid for media type \"jpeg\"",
            result.message);
  // parse_bool used as a callback reports a bad value in the same words as the built-in booleans
  // such as "mirror".
  result = parse(context.get(), "videosigned=maybe");
  EXPECT_EQ(kInvalid, result.code);
  EXPECT_EQ(
      "invalid value for option \"videosigned\": \"maybe\" (expected 1, true, yes, on, 0, false, "
      "no or off)",
      result.message);
}

// A callback that stores the option's raw text, upper-cased, as a string.
gboolean store_upper(UrlOptionParserContext *context, const gchar *name, GError **error) {
  // The parsed values are asked for only if the raw ones were there. Otherwise the second call
  // could receive an error that is already set, which GLib forbids. Whichever call fails has
  // filled in the error, so the callback just returns FALSE.
  GHashTable *raw = url_option_parser_get_raw_values(context, error);
  GHashTable *parsed =
      raw != nullptr ? url_option_parser_get_parsed_values(context, error) : nullptr;
  if (parsed == nullptr) {
    return FALSE;
  }
  // The GValue must be zeroed before g_value_init. It lives on the heap because the table keeps it
  // after the callback returns.
  auto *value = g_new0(GValue, 1);
  g_value_init(value, G_TYPE_STRING);
  // g_ascii_strup returns a new string and g_value_take_string takes it over, so no copy is made
  // and nothing is left to free here.
  g_value_take_string(value,
                      g_ascii_strup(static_cast<const char *>(g_hash_table_lookup(raw, name)), -1));
  // The key is duplicated because name belongs to the caller, while the table goes on to hold its
  // key and value for the rest of the parse.
  g_hash_table_insert(parsed, g_strdup(name), value);
  return TRUE;
}

// Fails with an error from a domain other than the parser's, to show that a callback's own error
// reaches the caller unchanged.
gboolean refuse(UrlOptionParserContext *, const gchar *name, GError **error) {
  g_set_error(error, G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "no %s today", name);
  return FALSE;
}
// Breaks the GError convention by failing without setting an error. The parser has to supply one,
// or its caller would see a failure with no reason.
gboolean refuse_silently(UrlOptionParserContext *, const gchar *, GError **) {
  return FALSE;
}
// Claims success but adds nothing to the parsed values, which the parser must notice instead of
// handing out a table that lacks the option.
gboolean store_nothing(UrlOptionParserContext *, const gchar *, GError **) {
  return TRUE;
}

TEST(RegisteredOptions, CallbackTypesTheValue) {
  ContextPtr context = new_context();
  ASSERT_TRUE(url_option_parser_add_option(context.get(), "h264", "camera", store_upper, nullptr));
  // For its media type a callback replaces the vocabulary's typing; elsewhere it stays.
  ASSERT_TRUE(url_option_parser_add_option(context.get(), "jpeg", "fps", store_upper, nullptr));
  // The string names no codec, so the h264 callback handles "camera", while "fps" keeps its
  // fraction type because its callback is registered for jpeg alone.
  auto result = parse(context.get(), "camera=quad&fps=25");
  EXPECT_EQ((Values{{"camera", "s:QUAD"}, {"fps", "f:25/1"}}), result.values);
  // "max" is no fraction and would be refused by the built-in typing. It passes because the codec
  // selects jpeg, whose callback takes over "fps".
  result = parse(context.get(), "videocodec=jpeg&fps=max");
  EXPECT_EQ((Values{{"fps", "s:MAX"}, {"videocodec", "s:jpeg"}}), result.values);

  GError *error = nullptr;
  // The raw values of the last parse can still be read after it has ended. They hold the text as
  // given, "max", and not the callback's "MAX". The table is only looked at here and not released.
  GHashTable *raw = url_option_parser_get_raw_values(context.get(), &error);
  ASSERT_NE(nullptr, raw);
  EXPECT_STREQ("max", static_cast<const char *>(g_hash_table_lookup(raw, "fps")));
  // The parsed values belong to a running parse only.
  EXPECT_EQ(nullptr, url_option_parser_get_parsed_values(context.get(), &error));
  ASSERT_NE(nullptr, error);
  EXPECT_EQ(kFailed, error->code);
  g_error_free(error);
}

TEST(RegisteredOptions, CallbackFailures) {
  // Each row pairs a way for a callback to fail with the error the caller must see. The domain is
  // part of the row because the first one comes from GIO and not from the parser.
  struct {
    UrlOptionParserOptionFunc callback;
    GQuark domain;
    int code;
    const char *message;
  } cases[] = {
      {refuse, G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "no camera today"},
      {refuse_silently, URL_OPTION_PARSER_ERROR, kFailed,
       "the callback of option \"camera\" failed without saying why"},
      {store_nothing, URL_OPTION_PARSER_ERROR, kFailed,
       "the callback of option \"camera\" stored no value"},
  };
  for (const auto &c : cases) {
    ContextPtr context = new_context();
    ASSERT_TRUE(url_option_parser_add_option(context.get(), "h264", "camera", c.callback, nullptr));
    auto result = parse(context.get(), "camera=1");
    EXPECT_FALSE(result.ok);
    // A failing callback must not leave the caller with a partly filled table.
    EXPECT_FALSE(result.table_set);
    EXPECT_EQ(c.domain, result.domain) << c.message;
    EXPECT_EQ(c.code, result.code) << c.message;
    EXPECT_EQ(c.message, result.message);
  }
}

TEST(RegisteredOptions, UnknownBeforeAnyParse) {
  ContextPtr context = new_context();
  GError *error = nullptr;
  // Before the first parse there are no raw values, and this is reported as an error instead of an
  // empty table.
  EXPECT_EQ(nullptr, url_option_parser_get_raw_values(context.get(), &error));
  ASSERT_NE(nullptr, error);
  g_error_free(error);
  // g_error_free leaves the pointer dangling, and GLib needs a null error on entry, so it is reset
  // before each further call.
  error = nullptr;
  // parse_bool outside a parse reports, never crashes.
  EXPECT_FALSE(parse_bool(context.get(), "mirror", &error));
  ASSERT_NE(nullptr, error);
  EXPECT_EQ(kFailed, error->code);
  g_error_free(error);
  error = nullptr;
  // An option needs a name, so an empty one is refused at registration and not left to fail in
  // some later parse.
  EXPECT_FALSE(url_option_parser_add_option(context.get(), "h264", "", parse_bool, &error));
  ASSERT_NE(nullptr, error);
  g_error_free(error);
}

// Set by the callback to the context it was given, so the test can tell that the callback really
// ran and on which context.
UrlOptionParserContext *reentered;
gboolean reenter(UrlOptionParserContext *context, const gchar *name, GError **error) {
  // Parsing again on the running context, and replacing its media types, must be harmless.
  GHashTable *table = nullptr;
  // Kept apart from the callback's own error argument: the inner parse is expected to fail, and
  // its error must not reach the outer parse, which goes on to succeed.
  GError *inner = nullptr;
  EXPECT_FALSE(url_option_parser_parse(context, "fps=1", &table, &inner));
  EXPECT_NE(nullptr, inner);
  g_clear_error(&inner);
  const char *const types[] = {"h265", nullptr};
  // Unlike a nested parse, changing the media types during a parse is allowed. The running parse
  // still goes by h264, as the test below shows.
  EXPECT_TRUE(url_option_parser_set_supported_video_media_types(context, "h265", types, nullptr));
  reentered = context;
  // Reads the raw values of the outer parse, so this succeeds only if the refused inner parse left
  // them alone. With "fps=1" in their place, "camera" would not be found.
  return store_upper(context, name, error);
}

TEST(RegisteredOptions, ReentrantCallbackIsHarmless) {
  ContextPtr context = new_context();
  ASSERT_TRUE(url_option_parser_add_option(context.get(), "h264", "camera", reenter, nullptr));
  ASSERT_TRUE(
      url_option_parser_add_option(context.get(), "h264", "videosigned", parse_bool, nullptr));
  // "videosigned" is registered for h264 alone, yet it must be accepted although the callback
  // switches the context to h265. The media type is therefore fixed for the whole parse and not
  // looked up again for each option.
  auto result = parse(context.get(), "camera=a&videosigned=1");
  ASSERT_TRUE(result.ok) << result.message;
  EXPECT_EQ(context.get(), reentered);
  EXPECT_EQ((Values{{"camera", "s:A"}, {"videosigned", "b:1"}}), result.values);
}

// ---- Stream profiles -----------------------------------------------------------------

GHashTable *profiles(std::initializer_list<std::pair<const char *, const char *>> entries) {
  // The table owns copies of its keys and values and frees them with its last reference. Tests
  // release it right after setting the profiles, which also shows that the context does not borrow
  // the strings.
  GHashTable *table = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
  for (const auto &[name, options] : entries) {
    g_hash_table_insert(table, g_strdup(name), g_strdup(options));
  }
  return table;
}

TEST(StreamProfiles, ExpandBeneathTheStringsOwnOptions) {
  ContextPtr context = new_context();
  // The "typo" and "odd" profiles hold an unknown option and a bad value, and setting them still
  // succeeds. Only their syntax and nesting are checked at that point; names and values are
  // checked when a string uses the profile.
  GHashTable *table = profiles({{"hd", "resolution=1280x720&fps=30&videocodec=h265"},
                                {"typo", "fsp=30"},
                                {"odd", "fps=max&mirror=1"}});
  GError *error = nullptr;
  ASSERT_TRUE(url_option_parser_set_stream_profiles(context.get(), table, &error));
  g_hash_table_unref(table);  // the context keeps its own copy

  // The result keeps the streamprofile option itself next to what it expands to.
  auto result = parse(context.get(), "streamprofile=hd");
  EXPECT_EQ((Values{{"streamprofile", "s:hd"},
                    {"resolution", "s:1280x720"},
                    {"fps", "f:30/1"},
                    {"videocodec", "s:h265"}}),
            result.values);
  // The string's own options win wherever they stand: fps comes before the profile and videocodec
  // after it, and both replace the profile's values. The resolution, which the string does not
  // give, still comes from the profile.
  result = parse(context.get(), "fps=25&streamprofile=hd&videocodec=jpeg");
  EXPECT_EQ((Values{{"streamprofile", "s:hd"},
                    {"resolution", "s:1280x720"},
                    {"fps", "f:25/1"},
                    {"videocodec", "s:jpeg"}}),
            result.values);

  // An option of the string replaces the profile's before the profile's is typed.
  result = parse(context.get(), "streamprofile=odd&fps=25");
  EXPECT_EQ((Values{{"streamprofile", "s:odd"}, {"fps", "f:25/1"}, {"mirror", "b:1"}}),
            result.values);
  // Without an fps of its own the string takes the profile's "max", which is not a fraction. The
  // call above passes only because that value was replaced before it was typed.
  EXPECT_EQ(kInvalid, parse(context.get(), "streamprofile=odd").code);

  result = parse(context.get(), "streamprofile=typo");
  EXPECT_EQ(kUnknown, result.code);
  EXPECT_EQ("unknown option \"fsp\" (value \"30\")", result.message);
  // A missing profile has the code for unknown options, not the one for invalid values, but a
  // message of its own.
  result = parse(context.get(), "streamprofile=sd");
  EXPECT_EQ(kUnknown, result.code);
  EXPECT_EQ("unknown stream profile for option \"streamprofile\": \"sd\"", result.message);

  // A null table removes the profiles set earlier, so "hd" is no longer known afterwards.
  ASSERT_TRUE(url_option_parser_set_stream_profiles(context.get(), nullptr, &error));
  EXPECT_EQ(kUnknown, parse(context.get(), "streamprofile=hd").code);
}

// Errors in a profile's syntax carry the parser's usual message behind a prefix that names the
// profile, so the user can tell them from errors in the string itself.
TEST(StreamProfiles, MalformedProfilesAreRefusedWhenSet) {
  struct {
    const char *name;
    const char *options;
    int code;
    const char *message;
  } cases[] = {
      {"a", "fps", kSyntax,
       "stream profile \"a\": malformed option \"fps\": no \"=\" between name and value"},
      {"a", "streamprofile=b", kInvalid, "stream profile \"a\": it names another stream profile"},
      // The name is escaped like the string's texts.
      {"hd\n\xff", "fps", kSyntax,
       "stream profile \"hd\\x0a\\xff\": malformed option \"fps\": no \"=\" between name and "
       "value"},
      {"", "fps=1", kFailed, "stream profile without a name"},
  };
  for (const auto &c : cases) {
    ContextPtr context = new_context();
    // Sets a good profile first, so that the parse at the end of the loop can show that a refused
    // table does not clear or replace what was there.
    GHashTable *good = profiles({{"hd", "fps=30"}});
    ASSERT_TRUE(url_option_parser_set_stream_profiles(context.get(), good, nullptr));
    g_hash_table_unref(good);
    GHashTable *table = profiles({{c.name, c.options}});
    GError *error = nullptr;
    EXPECT_FALSE(url_option_parser_set_stream_profiles(context.get(), table, &error));
    g_hash_table_unref(table);
    ASSERT_NE(nullptr, error);
    EXPECT_EQ(c.code, error->code);
    EXPECT_STREQ(c.message, error->message);
    g_error_free(error);
    // The profiles set before stay.
    EXPECT_TRUE(parse(context.get(), "streamprofile=hd").ok);
  }
}

// ---- No video ------------------------------------------------------------------------

TEST(NoVideo, OnlyForAValidStringThatAsksForNoVideo) {
  // Asking for no video has its own code, reported only when the rest of the string is valid. In
  // "video=0&bogus=1" the unknown option wins although it comes second, so the parser must check
  // all pairs before it reports that there is no video.
  struct {
    const char *options;
    int code;
  } cases[] = {
      {"video=0", kNoVideo},         {"fps=25&video=off", kNoVideo},
      {"video=0&bogus=1", kUnknown}, {"video=0&fps=x", kInvalid},
      {"video=0&fps", kSyntax},      {"video=0&videocodec=mpeg4", kInvalid},
  };
  for (const auto &c : cases) {
    ContextPtr context = new_context();
    auto result = parse(context.get(), c.options);
    EXPECT_FALSE(result.ok) << c.options;
    // No video is still a failure: the caller gets the error and no table, even though the other
    // options were valid.
    EXPECT_FALSE(result.table_set) << c.options;
    EXPECT_EQ(c.code, result.code) << c.options << ": " << result.message;
  }
  ContextPtr context = new_context();
  // The message quotes the value as the string gave it, "0", and not as a boolean.
  EXPECT_EQ("option \"video\" is \"0\": the stream has no video",
            parse(context.get(), "video=0").message);
}

}  // namespace
