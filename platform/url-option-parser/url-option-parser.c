/* url-option-parser.c: stand-in for the device's URL option parser.
 *
 * The options string comes from a client's request, so every byte of it is hostile until
 * checked: it is read only within the length given, decoded into fresh strings, and each
 * value is typed against one vocabulary table before anything acts on it.
 */
#include "url-option-parser.h"

#include <string.h>

/* Spelt out rather than G_DEFINE_QUARK: that macro takes the name as tokens, and a formatter
 * spaces the hyphens apart, which makes the domain "url - option - parser - error - quark". */
GQuark url_option_parser_error_quark(void) {
  /* The quark keeps a pointer to this text instead of a copy, which is fine for a literal because
     it lives as long as the program. */
  return g_quark_from_static_string("url-option-parser-error-quark");
}

/* ---- Value types ------------------------------------------------------------------- */

typedef struct {
  gint numerator;
  gint denominator;
} UrlOptionParserFraction;

typedef struct {
  guint first;
  guint second;
} UrlOptionParserUnsignedPair;

/* Both value structs hold plain integers, so a bytewise copy is a full copy. The result is a
   separate heap block that g_free releases, which is the free function registered with the type
   below. */
static gpointer fraction_copy(gpointer boxed) {
  return g_memdup2(boxed, sizeof(UrlOptionParserFraction));
}

static gpointer unsigned_pair_copy(gpointer boxed) {
  return g_memdup2(boxed, sizeof(UrlOptionParserUnsignedPair));
}

/* Registers the copy and free functions with the type system, so that copying or unsetting a
   GValue of this type duplicates or frees the struct without help from the caller. */
G_DEFINE_BOXED_TYPE(UrlOptionParserFraction, url_option_parser_fraction, fraction_copy, g_free)
G_DEFINE_BOXED_TYPE(UrlOptionParserUnsignedPair, url_option_parser_unsigned_pair,
                    unsigned_pair_copy, g_free)

void g_value_set_fraction(GValue *value, gint numerator, gint denominator) {
  g_return_if_fail(G_VALUE_HOLDS(value, URL_OPTION_PARSER_TYPE_FRACTION));
  UrlOptionParserFraction fraction = {numerator, denominator};
  /* The value takes over the heap copy made here. g_value_set_boxed would copy the struct a second
     time and leave this block to be freed by hand. */
  g_value_take_boxed(value, fraction_copy(&fraction));
}

/* Either output pointer may be NULL when the caller wants just one half. */
void g_value_get_fraction(const GValue *value, gint *numerator, gint *denominator) {
  g_return_if_fail(G_VALUE_HOLDS(value, URL_OPTION_PARSER_TYPE_FRACTION));
  const UrlOptionParserFraction *fraction = g_value_get_boxed(value);
  /* A value initialised but never set reads as 0/1, never as a division by zero. */
  if (numerator != NULL) {
    *numerator = fraction != NULL ? fraction->numerator : 0;
  }
  if (denominator != NULL) {
    *denominator = fraction != NULL ? fraction->denominator : 1;
  }
}

void g_value_set_unsigned_pair(GValue *value, guint first, guint second) {
  g_return_if_fail(G_VALUE_HOLDS(value, URL_OPTION_PARSER_TYPE_UNSIGNED_PAIR));
  UrlOptionParserUnsignedPair pair = {first, second};
  g_value_take_boxed(value, unsigned_pair_copy(&pair));
}

void g_value_get_unsigned_pair(const GValue *value, guint *first, guint *second) {
  g_return_if_fail(G_VALUE_HOLDS(value, URL_OPTION_PARSER_TYPE_UNSIGNED_PAIR));
  const UrlOptionParserUnsignedPair *pair = g_value_get_boxed(value);
  /* A value that was initialised but not set holds a NULL box, and both halves then read as 0. */
  if (first != NULL) {
    *first = pair != NULL ? pair->first : 0;
  }
  if (second != NULL) {
    *second = pair != NULL ? pair->second : 0;
  }
}

/* ---- Vocabulary -------------------------------------------------------------------- */

typedef enum {
  /* The kind picks the branch in parse_value and with it the type of the resulting GValue: string,
     uint, boolean or one of the two boxed types above. A new kind needs a branch there. */
  KIND_STRING,
  KIND_UNSIGNED,
  KIND_BOOLEAN,
  KIND_FRACTION,
  KIND_UNSIGNED_PAIR,
} ValueKind;

/* One row of the table below: it tells parse_value how to read the text of the option called name.
   The parser reads rows without changing them. */
typedef struct {
  const char *name;
  ValueKind kind;
  guint min; /* unsigned only */
  guint max;
  /* "color" asks for colour, while readers store whether the picture is monochrome: the
   * parsed value is the negation, so color=0 reads TRUE. */
  gboolean negate;
} VocabularyEntry;

/* These macros fill the fields a kind does not use with zeros, so a table row states just what
   matters for its option. */
#define STRING(n) \
  { n, KIND_STRING, 0, 0, FALSE }
/* The upper limit equals the largest number parse_unsigned accepts, so the later range check
   rejects nothing more for these rows. */
#define UNSIGNED(n) \
  { n, KIND_UNSIGNED, 0, G_MAXUINT, FALSE }
/* Both limits are inclusive: with 0 and 100, the text "100" is accepted and "101" is out of range. */
#define UNSIGNED_RANGE(n, lo, hi) \
  { n, KIND_UNSIGNED, lo, hi, FALSE }
/* Also used by parse_bool to build a row on the stack, with a name known only at run time. */
#define BOOLEAN(n) \
  { n, KIND_BOOLEAN, 0, 0, FALSE }
#define FRACTION(n) \
  { n, KIND_FRACTION, 0, 0, FALSE }
#define PAIR(n) \
  { n, KIND_UNSIGNED_PAIR, 0, 0, FALSE }

/* These names are arrays and not pointer variables because the address of a static array is a
   constant that C accepts in the static table below. They are shared between the table and the
   code that treats these options specially. */
static const char VIDEOCODEC[] = "videocodec";
static const char STREAMPROFILE[] = "streamprofile";
static const char VIDEO[] = "video";

/* Every option the parser knows by itself, valid for every video media type. */
static const VocabularyEntry vocabulary[] = {
    STRING(VIDEOCODEC),
    STRING(STREAMPROFILE),
    BOOLEAN(VIDEO),
    BOOLEAN("overview"),
    {"color", KIND_BOOLEAN, 0, 0, TRUE},
    UNSIGNED_RANGE("compression", 0, 100),
    PAIR("croppos"),
    PAIR("cropsize"),
    FRACTION("fps"),
    BOOLEAN("mirror"),
    STRING("overlays"),
    STRING("palette"),
    STRING("resolution"),
    UNSIGNED("rotation"),
    BOOLEAN("squarepixel"),
    STRING("h264profile"),
    STRING("videobitratepriority"),
    UNSIGNED("videomaxbitrate"),
    UNSIGNED("videoabrtargetbitrate"),
    UNSIGNED("videoabrmaxbitrate"),
    UNSIGNED("videoabrretentiontime"),
    STRING("videobitratemode"),
    UNSIGNED("videokeyframeinterval"),
    STRING("videoframeskipmode"),
    STRING("videowchromaqpmode"),
    STRING("videowfpsmode"),
    STRING("videowgopmode"),
    UNSIGNED("videowmaxgoplength"),
    FRACTION("videowminfps"),
    STRING("videowprofile"),
    UNSIGNED("videowstrength"),
};

/* Matches the exact spelling, case included, so "FPS" does not find "fps". The row returned is
   static and must not be freed; NULL means the name is not in the table. */
static const VocabularyEntry *vocabulary_lookup(const char *name) {
  for (gsize i = 0; i < G_N_ELEMENTS(vocabulary); i++) {
    if (strcmp(vocabulary[i].name, name) == 0) {
      return &vocabulary[i];
    }
  }
  return NULL;
}

/* The closing NULL is what g_strdupv and the loops over media types stop at. */
static const char *const default_media_types[] = {"h264", "h265", "av1", "jpeg", NULL};

/* ---- Context ----------------------------------------------------------------------- */

typedef struct {
  /* The media type and the name together identify a registration: one option name may have a
     different callback for each media type. Both strings are owned by the registration. */
  gchar *media_type;
  gchar *name;
  UrlOptionParserOptionFunc callback;
} Registration;

struct _UrlOptionParserContext {
  GObject parent_instance;
  GHashTable *profiles; /* name -> options string, both owned */
  /* Used when the options name no codec. It is returned without being looked up in media_types. */
  gchar *default_media_type;
  GStrv media_types;
  GPtrArray *registrations;  /* Registration */
  GHashTable *raw_values;    /* of the latest parse */
  /* Doubles as the marker for a running parse: url_option_parser_parse_len refuses to start while
     it is set. */
  GHashTable *parsed_values; /* only while a parse runs */
};

G_DEFINE_TYPE(UrlOptionParserContext, url_option_parser_context, G_TYPE_OBJECT)

static void registration_free(gpointer data) {
  Registration *registration = data;
  g_free(registration->media_type);
  g_free(registration->name);
  g_free(registration);
}

/* The three tables may be NULL here, for instance when nothing was ever parsed, hence
   g_clear_pointer. The other members are filled in by the init function, so they are released
   directly. */
static void url_option_parser_context_finalize(GObject *object) {
  UrlOptionParserContext *self = URL_OPTION_PARSER_CONTEXT(object);
  g_clear_pointer(&self->profiles, g_hash_table_unref);
  g_free(self->default_media_type);
  g_strfreev(self->media_types);
  g_ptr_array_unref(self->registrations);
  g_clear_pointer(&self->raw_values, g_hash_table_unref);
  g_clear_pointer(&self->parsed_values, g_hash_table_unref);
  /* The parent's finalize goes last, since it releases the instance that self points to. */
  G_OBJECT_CLASS(url_option_parser_context_parent_class)->finalize(object);
}

static void url_option_parser_context_class_init(UrlOptionParserContextClass *klass) {
  G_OBJECT_CLASS(klass)->finalize = url_option_parser_context_finalize;
}

/* GObject hands over zeroed memory, so the tables not set here start as NULL, which stands for no
   profiles, nothing parsed yet and no parse running. */
static void url_option_parser_context_init(UrlOptionParserContext *self) {
  self->default_media_type = g_strdup("h264");
  /* The cast drops const just to fit the signature; g_strdupv reads the list and copies every
     string, so the context can later free its own list. */
  self->media_types = g_strdupv((gchar **)default_media_types);
  self->registrations = g_ptr_array_new_with_free_func(registration_free);
}

/* The caller owns the one reference returned. */
UrlOptionParserContext *url_option_parser_context_new(GError **error) {
  g_return_val_if_fail(error == NULL || *error == NULL, NULL);
  return g_object_new(URL_OPTION_PARSER_TYPE_CONTEXT, NULL);
}

/* ---- Text -------------------------------------------------------------------------- */

/* Text from the options string as it may appear in a message: quoted, printable ASCII,
 * everything else escaped, so a message is always valid UTF-8 on one line. */
static gchar *quote(const char *data, gsize length) {
  /* The size is a first guess that covers the two quotes; the string grows by itself when bytes
     need escaping. */
  GString *out = g_string_sized_new(length + 2);
  g_string_append_c(out, '"');
  for (gsize i = 0; i < length; i++) {
    /* Without the unsigned cast, a byte from 0x80 up would be negative where char is signed, and
       the hexadecimal form below would print its sign extension, such as ffffffe9 in place of e9. */
    guchar c = (guchar)data[i];
    /* Escaping the quote and the backslash keeps the output unambiguous: a backslash in the text
       comes out doubled, so it can't be mistaken for the start of an escape added here. */
    if (c == '"' || c == '\\') {
      g_string_append_c(out, '\\');
      g_string_append_c(out, (gchar)c);
    } else if (c >= 0x20 && c < 0x7f) {
      g_string_append_c(out, (gchar)c);
    } else {
      g_string_append_printf(out, "\\x%02x", c);
    }
  }
  g_string_append_c(out, '"');
  /* Frees the GString wrapper but hands its character buffer to the caller, who frees it with
     g_free. */
  return g_string_free(out, FALSE);
}

static gchar *quote_str(const char *text) {
  return quote(text, strlen(text));
}

/* Returns -1 for a character that is not a digit, the same mark decode uses for a position beyond
   the end. */
static int hex_digit(char c) {
  return g_ascii_isxdigit(c) ? g_ascii_xdigit_value(c) : -1;
}

/* Percent-decodes [data, data + length) into a new string; NULL with error set when an
 * escape is cut short or not hexadecimal, a byte is NUL, or the result is not UTF-8.
 * segment is the whole pair, named in the message. */
static gchar *decode(const char *data, gsize length, const char *segment, gsize segment_length,
                     GError **error) {
  g_autoptr(GString) out = g_string_sized_new(length);
  const char *problem = NULL;
  for (gsize i = 0; i < length && problem == NULL; i++) {
    char c = data[i];
    if (c == '%') {
      /* The length is tested before each read because the data need not end in a NUL. For a
         segment ending in "%4", high is 4 but low stays -1, so the escape is refused. */
      int high = i + 1 < length ? hex_digit(data[i + 1]) : -1;
      int low = i + 2 < length ? hex_digit(data[i + 2]) : -1;
      if (high < 0 || low < 0) {
        problem = "a \"%\" not followed by two hexadecimal digits";
        break;
      }
      /* For "%2C", high is 2 and low is 12, giving 2 * 16 + 12 = 44, a comma. A "+" has no special
         meaning and stays a plus sign. */
      c = (char)(high << 4 | low);
      /* Skips the two digits; the loop's own step then passes the "%". */
      i += 2;
    }
    /* Tested after decoding, so it catches a raw NUL as well as "%00". Later code measures these
       strings with strlen and would silently lose everything behind a NUL. */
    if (c == '\0') {
      problem = "a NUL byte";
    } else {
      g_string_append_c(out, c);
    }
  }
  /* The check has to wait for the whole result, because one character may be spread over several
     escapes: "%C3%A9" is valid, while "%C3" alone is not. */
  if (problem == NULL && !g_utf8_validate(out->str, (gssize)out->len, NULL)) {
    problem = "text that is not UTF-8";
  }
  if (problem != NULL) {
    /* Quotes the pair as it was received, before decoding, since the decoded bytes may be the very
       ones at fault. */
    g_autofree gchar *quoted = quote(segment, segment_length);
    g_set_error(error, URL_OPTION_PARSER_ERROR, URL_OPTION_PARSER_ERROR_SYNTAX,
                "malformed option %s: it holds %s", quoted, problem);
    return NULL;
  }
  /* Stealing the pointer keeps the automatic cleanup from freeing the buffer that is being
     returned. */
  return g_string_free(g_steal_pointer(&out), FALSE);
}

/* One decoded option. Both strings are non-NULL and owned by the pair; the value may be empty. */
typedef struct {
  gchar *name;
  gchar *value;
} Pair;

static void pair_free(gpointer data) {
  Pair *pair = data;
  g_free(pair->name);
  g_free(pair->value);
  g_free(pair);
}

/* The returned pair is borrowed and lives as long as the array keeps it. Names are unique in an
   array made by split, so the first match is the only one. */
static const Pair *find_pair(GPtrArray *pairs, const char *name) {
  for (guint i = 0; i < pairs->len; i++) {
    const Pair *pair = g_ptr_array_index(pairs, i);
    if (strcmp(pair->name, name) == 0) {
      return pair;
    }
  }
  return NULL;
}

/* Splits [options, options + length) into decoded pairs, in order. */
static GPtrArray *split(const char *options, gsize length, GError **error) {
  /* Every early return below releases the pairs collected so far through this cleanup. */
  g_autoptr(GPtrArray) pairs = g_ptr_array_new_with_free_func(pair_free);
  /* Names seen so far, borrowed from the pairs: a string may hold very many of them. */
  g_autoptr(GHashTable) names = g_hash_table_new(g_str_hash, g_str_equal);
  /* Skips a single leading "?", so a query string can be passed as it stands. A second one would
     become part of the first name. */
  gsize start = length > 0 && options[0] == '?' ? 1 : 0;
  while (start < length) {
    const char *segment = options + start;
    /* The search is bounded by what is left of the input and does not rely on a closing NUL. */
    const char *amp = memchr(segment, '&', length - start);
    gsize segment_length = amp != NULL ? (gsize)(amp - segment) : length - start;
    /* The extra 1 steps over the "&". For "a=1&b=2", start goes 0, 4, 8; the last segment has no
       "&", so start ends one past the length of 7 and the loop stops. */
    start += segment_length + 1;
    if (segment_length == 0) {
      continue; /* "a=1&&b=2" and a trailing "&" hold no option */
    }
    /* Splitting happens on the raw bytes and at the first "=", so "a=b=c" gives the value "b=c",
       and an encoded "%26" or "%3D" inside a value does not split anything. */
    const char *equals = memchr(segment, '=', segment_length);
    if (equals == NULL || equals == segment) {
      g_autofree gchar *quoted = quote(segment, segment_length);
      g_set_error(error, URL_OPTION_PARSER_ERROR, URL_OPTION_PARSER_ERROR_SYNTAX,
                  equals == NULL ? "malformed option %s: no \"=\" between name and value"
                                 : "malformed option %s: no name before \"=\"",
                  quoted);
      return NULL;
    }
    gsize name_length = (gsize)(equals - segment);
    g_autofree gchar *name = decode(segment, name_length, segment, segment_length, error);
    /* The value is decoded only if the name was, since a GError that is already set must not be
       set again. For "a=" the length is 0 and the value is an empty string, not NULL. */
    g_autofree gchar *value = name == NULL ? NULL
                                           : decode(equals + 1, segment_length - name_length - 1,
                                                    segment, segment_length, error);
    if (value == NULL) {
      return NULL;
    }
    /* Names are compared after decoding, so "a=1&%61=2" counts as giving "a" twice. */
    if (g_hash_table_contains(names, name)) {
      g_autofree gchar *quoted_name = quote_str(name);
      g_autofree gchar *quoted_value = quote_str(value);
      g_set_error(error, URL_OPTION_PARSER_ERROR, URL_OPTION_PARSER_ERROR_INVALID_VALUE,
                  "option %s given more than once (again with %s)", quoted_name, quoted_value);
      return NULL;
    }
    Pair *pair = g_new(Pair, 1);
    pair->name = g_steal_pointer(&name);
    pair->value = g_steal_pointer(&value);
    g_ptr_array_add(pairs, pair);
    /* The key must be the pair's pointer: name was set to NULL when its string moved into the
       pair. The table has no free functions, so the pair stays the sole owner. */
    g_hash_table_add(names, pair->name);
  }
  return g_steal_pointer(&pairs);
}

/* ---- Typed values ------------------------------------------------------------------ */

typedef enum { NUMBER_OK, NUMBER_MALFORMED, NUMBER_TOO_LARGE } NumberResult;

/* Decimal digits only: no sign, no white space, nothing after. */
static NumberResult parse_unsigned(const char *text, gsize length, guint *out) {
  /* An empty text would otherwise pass the loop untouched and read as 0. This also catches a
     missing half, as in "30/" or "10x". The output is written only on NUMBER_OK. */
  if (length == 0) {
    return NUMBER_MALFORMED;
  }
  guint64 value = 0;
  gboolean too_large = FALSE;
  for (gsize i = 0; i < length; i++) {
    if (!g_ascii_isdigit(text[i])) {
      return NUMBER_MALFORMED;
    }
    value = value * 10 + (guint64)(text[i] - '0');
    if (value > G_MAXUINT) {
      /* The scan goes on after an overflow so that a bad character still wins: "4294967296" is too
         large, but "4294967296x" is malformed. */
      too_large = TRUE;
      value = G_MAXUINT; /* keeps the product in range while the digits are checked */
    }
  }
  if (too_large) {
    return NUMBER_TOO_LARGE;
  }
  *out = (guint)value;
  return NUMBER_OK;
}

/* The whole text must match one of the words, in any letter case; an empty text or one with spaces
   around it is refused and leaves the output unset. */
static gboolean parse_boolean_text(const char *text, gboolean *out) {
  static const char *const truths[] = {"1", "true", "yes", "on"};
  static const char *const falsehoods[] = {"0", "false", "no", "off"};
  /* One index walks both lists, so they must stay the same length; they have four words each. */
  for (gsize i = 0; i < G_N_ELEMENTS(truths); i++) {
    if (g_ascii_strcasecmp(text, truths[i]) == 0) {
      *out = TRUE;
      return TRUE;
    }
    if (g_ascii_strcasecmp(text, falsehoods[i]) == 0) {
      *out = FALSE;
      return TRUE;
    }
  }
  return FALSE;
}

/* NUMBER_TOO_LARGE stands for any number outside the allowed range, including one below the
   minimum or a zero denominator. Every other result is worded as an invalid value. */
static void set_value_error(GError **error, NumberResult result, const char *name, const char *text,
                            const char *expected) {
  g_autofree gchar *quoted_name = quote_str(name);
  g_autofree gchar *quoted_text = quote_str(text);
  if (result == NUMBER_TOO_LARGE) {
    g_set_error(error, URL_OPTION_PARSER_ERROR, URL_OPTION_PARSER_ERROR_INVALID_VALUE,
                "value out of range for option %s: %s (expected %s)", quoted_name, quoted_text,
                expected);
  } else {
    g_set_error(error, URL_OPTION_PARSER_ERROR, URL_OPTION_PARSER_ERROR_INVALID_VALUE,
                "invalid value for option %s: %s (expected %s)", quoted_name, quoted_text,
                expected);
  }
}

/* Types text as entry says into a new GValue; NULL with error set. */
static GValue *parse_value(const VocabularyEntry *entry, const char *text, GError **error) {
  /* Freed unless a kind below hands it out; it is initialised only then. */
  g_autofree GValue *value = g_new0(GValue, 1);
  gsize length = strlen(text);
  NumberResult result = NUMBER_OK;
  switch (entry->kind) {
    case KIND_STRING:
      /* Text is stored as it is, empty or not, with no check against a list of known words. */
      g_value_init(value, G_TYPE_STRING);
      g_value_set_string(value, text);
      return g_steal_pointer(&value);
    case KIND_BOOLEAN: {
      gboolean b;
      if (!parse_boolean_text(text, &b)) {
        set_value_error(error, NUMBER_MALFORMED, entry->name, text,
                        "1, true, yes, on, 0, false, no or off");
        /* Leaves the switch for the shared return of NULL. The GValue is still all zeros at that
           point, so freeing its memory is enough and no unset is needed. */
        break;
      }
      g_value_init(value, G_TYPE_BOOLEAN);
      g_value_set_boolean(value, entry->negate ? !b : b);
      return g_steal_pointer(&value);
    }
    case KIND_UNSIGNED: {
      guint u = 0;
      result = parse_unsigned(text, length, &u);
      /* For compression=101 the number itself parses, but 101 is above the maximum of 100, so the
         result is changed to get the out-of-range message. */
      if (result == NUMBER_OK && (u < entry->min || u > entry->max)) {
        result = NUMBER_TOO_LARGE;
      }
      if (result != NUMBER_OK) {
        g_autofree gchar *expected =
            g_strdup_printf("an unsigned number from %u to %u", entry->min, entry->max);
        set_value_error(error, result, entry->name, text, expected);
        break;
      }
      g_value_init(value, G_TYPE_UINT);
      g_value_set_uint(value, u);
      return g_steal_pointer(&value);
    }
    case KIND_FRACTION: {
      /* In "30000/1001" the slash is at index 5, so the halves have 5 and 10 - 5 - 1 = 4
         characters. Without a slash the whole text is the numerator and the denominator stays 1,
         so "30" means 30/1. Fractions are not reduced. */
      const char *slash = memchr(text, '/', length);
      gsize numerator_length = slash != NULL ? (gsize)(slash - text) : length;
      guint numerator = 0, denominator = 1;
      result = parse_unsigned(text, numerator_length, &numerator);
      if (result == NUMBER_OK && slash != NULL) {
        result = parse_unsigned(slash + 1, length - numerator_length - 1, &denominator);
      }
      /* Both halves are read as signed 32-bit numbers, and a zero denominator divides. */
      if (result == NUMBER_OK &&
          (numerator > G_MAXINT || denominator > G_MAXINT || denominator == 0)) {
        result = NUMBER_TOO_LARGE;
      }
      if (result != NUMBER_OK) {
        set_value_error(error, result, entry->name, text,
                        "a fraction such as 30000/1001 or 30, numerator 0 to 2147483647, "
                        "denominator 1 to 2147483647");
        break;
      }
      g_value_init(value, URL_OPTION_PARSER_TYPE_FRACTION);
      g_value_set_fraction(value, (gint)numerator, (gint)denominator);
      return g_steal_pointer(&value);
    }
    case KIND_UNSIGNED_PAIR: {
      /* Finds the first separator. In "10x20" it is at index 2, and the second number takes the 5
         - 2 - 1 = 2 characters after it. A second separator, as in "10x20x30", lands in the second
         half and makes it malformed. */
      gsize first_length = strcspn(text, ",xX");
      guint first = 0, second = 0;
      /* No separator was found, so there is no second half; reading at first_length + 1 would go
         past the closing NUL. */
      if (first_length == length) {
        result = NUMBER_MALFORMED;
      } else {
        result = parse_unsigned(text, first_length, &first);
        NumberResult second_result =
            parse_unsigned(text + first_length + 1, length - first_length - 1, &second);
        /* Both halves are parsed so that a malformed one takes precedence over one that is too
           large. If the first is too large and the second is fine, the first result stands. */
        if (result == NUMBER_OK || second_result == NUMBER_MALFORMED) {
          result = second_result;
        }
      }
      if (result != NUMBER_OK) {
        set_value_error(error, result, entry->name, text,
                        "two unsigned numbers such as 10,20 or 10x20");
        break;
      }
      g_value_init(value, URL_OPTION_PARSER_TYPE_UNSIGNED_PAIR);
      g_value_set_unsigned_pair(value, first, second);
      return g_steal_pointer(&value);
    }
  }
  return NULL;
}

/* Frees the entries of the parsed-values table, including those a callback put there, so a stored
   GValue must be heap memory that g_free can release. */
static void value_free(gpointer data) {
  GValue *value = data;
  /* An entry that was never initialised holds nothing to unset, and g_value_unset would complain
     about it. */
  if (G_IS_VALUE(value)) {
    g_value_unset(value);
  }
  g_free(value);
}

/* ---- Configuration ----------------------------------------------------------------- */

gboolean url_option_parser_set_stream_profiles(UrlOptionParserContext *context,
                                               GHashTable *stream_profiles, GError **error) {
  g_return_val_if_fail(URL_OPTION_PARSER_IS_CONTEXT(context), FALSE);
  g_return_val_if_fail(error == NULL || *error == NULL, FALSE);
  /* Passing NULL removes all profiles and counts as success. */
  if (stream_profiles == NULL) {
    g_clear_pointer(&context->profiles, g_hash_table_unref);
    return TRUE;
  }
  /* The new set is built on the side and swapped in at the end, so one bad profile leaves the
     context with the profiles it had before. */
  g_autoptr(GHashTable) profiles = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
  GHashTableIter iter;
  gpointer key, data;
  g_hash_table_iter_init(&iter, stream_profiles);
  while (g_hash_table_iter_next(&iter, &key, &data)) {
    const char *name = key, *options = data;
    /* Errors are collected locally so that the profile's name can be put in front, and so that the
       checks work even when the caller passed NULL for error. */
    g_autoptr(GError) local = NULL;
    g_autoptr(GPtrArray) pairs = NULL;
    if (name == NULL || name[0] == '\0' || options == NULL) {
      g_set_error(&local, URL_OPTION_PARSER_ERROR, URL_OPTION_PARSER_ERROR_FAILED,
                  "stream profile without %s",
                  name == NULL || name[0] == '\0' ? "a name" : "options");
    } else if ((pairs = split(options, strlen(options), &local)) != NULL &&
               find_pair(pairs, STREAMPROFILE) != NULL) {
      /* Profiles are expanded one level deep by expand_profile, so a profile that refers to
         another one is refused here. */
      g_set_error_literal(&local, URL_OPTION_PARSER_ERROR, URL_OPTION_PARSER_ERROR_INVALID_VALUE,
                          "it names another stream profile");
    }
    if (local != NULL) {
      if (name != NULL && name[0] != '\0') {
        /* The name is the caller's text: quoted like any other, so the message stays one
         * line of UTF-8. */
        g_autofree gchar *quoted = quote_str(name);
        g_prefix_error(&local, "stream profile %s: ", quoted);
      }
      g_propagate_error(error, g_steal_pointer(&local));
      return FALSE;
    }
    /* Keys and values are copied, so the caller keeps ownership of its table and may change or
       free it afterwards. */
    g_hash_table_insert(profiles, g_strdup(name), g_strdup(options));
  }
  /* Replacing the profiles from within a callback does not disturb the running parse, because
     expand_profile has already copied the options it needed. */
  g_clear_pointer(&context->profiles, g_hash_table_unref);
  context->profiles = g_steal_pointer(&profiles);
  return TRUE;
}

gboolean url_option_parser_set_supported_video_media_types(UrlOptionParserContext *context,
                                                           const gchar *default_media_type,
                                                           const gchar *const *media_types,
                                                           GError **error) {
  g_return_val_if_fail(URL_OPTION_PARSER_IS_CONTEXT(context), FALSE);
  g_return_val_if_fail(error == NULL || *error == NULL, FALSE);
  if (default_media_type == NULL || default_media_type[0] == '\0' || media_types == NULL) {
    g_set_error(error, URL_OPTION_PARSER_ERROR, URL_OPTION_PARSER_ERROR_FAILED, "no %s given",
                media_types == NULL ? "list of media types" : "default media type");
    return FALSE;
  }
  /* The whole list is checked before anything is changed, so a failure keeps the old settings. An
     empty list is accepted: any "videocodec" is then refused, while options without it still get
     the default. */
  for (const gchar *const *type = media_types; *type != NULL; type++) {
    if ((*type)[0] == '\0') {
      g_set_error_literal(error, URL_OPTION_PARSER_ERROR, URL_OPTION_PARSER_ERROR_FAILED,
                          "empty media type name in the list of media types");
      return FALSE;
    }
  }
  g_free(context->default_media_type);
  context->default_media_type = g_strdup(default_media_type);
  g_strfreev(context->media_types);
  context->media_types = g_strdupv((gchar **)media_types);
  return TRUE;
}

/* Passing NULL as media_type finds the name under any media type; parse_option uses that to word
   its error. The registration returned still belongs to the context. */
static Registration *find_registration(UrlOptionParserContext *context, const char *media_type,
                                       const char *name) {
  for (guint i = 0; i < context->registrations->len; i++) {
    Registration *registration = g_ptr_array_index(context->registrations, i);
    if (strcmp(registration->name, name) == 0 &&
        (media_type == NULL || strcmp(registration->media_type, media_type) == 0)) {
      return registration;
    }
  }
  return NULL;
}

gboolean url_option_parser_add_option(UrlOptionParserContext *context, const gchar *media_type,
                                      const gchar *option_name, UrlOptionParserOptionFunc callback,
                                      GError **error) {
  g_return_val_if_fail(URL_OPTION_PARSER_IS_CONTEXT(context), FALSE);
  g_return_val_if_fail(error == NULL || *error == NULL, FALSE);
  if (media_type == NULL || media_type[0] == '\0' || option_name == NULL ||
      option_name[0] == '\0' || callback == NULL) {
    g_set_error(error, URL_OPTION_PARSER_ERROR, URL_OPTION_PARSER_ERROR_FAILED,
                "option %s for media type %s: %s", option_name != NULL ? option_name : "(null)",
                media_type != NULL ? media_type : "(null)",
                callback == NULL ? "no callback" : "empty name");
    return FALSE;
  }
  /* Registering the same name for the same media type again replaces the callback and does not add
     a second entry, so find_registration has at most one match per combination. */
  Registration *registration = find_registration(context, media_type, option_name);
  if (registration == NULL) {
    registration = g_new(Registration, 1);
    registration->media_type = g_strdup(media_type);
    registration->name = g_strdup(option_name);
    g_ptr_array_add(context->registrations, registration);
  }
  registration->callback = callback;
  return TRUE;
}

/* ---- Tables for callbacks ---------------------------------------------------------- */

GHashTable *url_option_parser_get_raw_values(UrlOptionParserContext *context, GError **error) {
  g_return_val_if_fail(URL_OPTION_PARSER_IS_CONTEXT(context), NULL);
  g_return_val_if_fail(error == NULL || *error == NULL, NULL);
  /* The table is filled shortly before the first option is typed and stays after the parse ends,
     also when it failed. The caller gets a borrowed pointer, which the next parse may invalidate. */
  if (context->raw_values == NULL) {
    g_set_error_literal(error, URL_OPTION_PARSER_ERROR, URL_OPTION_PARSER_ERROR_FAILED,
                        "no options string has been parsed yet");
  }
  return context->raw_values;
}

GHashTable *url_option_parser_get_parsed_values(UrlOptionParserContext *context, GError **error) {
  g_return_val_if_fail(URL_OPTION_PARSER_IS_CONTEXT(context), NULL);
  g_return_val_if_fail(error == NULL || *error == NULL, NULL);
  /* The table exists only while url_option_parser_parse_len is at work, so this succeeds when
     called from a callback and fails at other times. The pointer is borrowed here too. */
  if (context->parsed_values == NULL) {
    g_set_error_literal(error, URL_OPTION_PARSER_ERROR, URL_OPTION_PARSER_ERROR_FAILED,
                        "no parse is running");
  }
  return context->parsed_values;
}

/* Takes the arguments that parse_option passes to a callback and stores its result as parse_option
   expects, so it can do a callback's whole job for a boolean option. */
gboolean parse_bool(UrlOptionParserContext *context, const gchar *option_name, GError **error) {
  g_return_val_if_fail(error == NULL || *error == NULL, FALSE);
  if (context == NULL || option_name == NULL) {
    g_set_error(error, URL_OPTION_PARSER_ERROR, URL_OPTION_PARSER_ERROR_FAILED,
                "parse_bool called without %s", context == NULL ? "a context" : "an option name");
    return FALSE;
  }
  GHashTable *raw = url_option_parser_get_raw_values(context, error);
  /* The second getter runs only if the first succeeded, so error is set at most once. */
  GHashTable *parsed = raw != NULL ? url_option_parser_get_parsed_values(context, error) : NULL;
  if (parsed == NULL) {
    return FALSE;
  }
  const char *text = g_hash_table_lookup(raw, option_name);
  if (text == NULL) {
    g_autofree gchar *quoted = quote_str(option_name);
    g_set_error(error, URL_OPTION_PARSER_ERROR, URL_OPTION_PARSER_ERROR_UNKNOWN_OPTION,
                "no value given for option %s", quoted);
    return FALSE;
  }
  /* The row borrows the name just for the call below. Its negate flag is FALSE, so the stored
     value matches the text even for a name whose table row is negated. */
  const VocabularyEntry entry = BOOLEAN(option_name);
  GValue *value = parse_value(&entry, text, error);
  if (value == NULL) {
    return FALSE;
  }
  /* The table takes over the copied key and the value, and frees an earlier entry of the same
     name. */
  g_hash_table_replace(parsed, g_strdup(option_name), value);
  return TRUE;
}

/* ---- Parse ------------------------------------------------------------------------- */

/* The string's pairs after the profile it names: the profile's options first, each one
 * the string gives itself replaced by the string's. */
static GPtrArray *expand_profile(UrlOptionParserContext *context, GPtrArray *pairs,
                                 GError **error) {
  const Pair *profile_pair = find_pair(pairs, STREAMPROFILE);
  if (profile_pair == NULL) {
    /* Returns a new reference so that the caller releases the result the same way whether or not a
       profile was used. */
    return g_ptr_array_ref(pairs);
  }
  const char *profile = context->profiles != NULL
                            ? g_hash_table_lookup(context->profiles, profile_pair->value)
                            : NULL;
  if (profile == NULL) {
    g_autofree gchar *quoted = quote_str(profile_pair->value);
    g_set_error(error, URL_OPTION_PARSER_ERROR, URL_OPTION_PARSER_ERROR_UNKNOWN_OPTION,
                "unknown stream profile for option \"%s\": %s", STREAMPROFILE, quoted);
    return NULL;
  }
  /* Checked when the profiles were set. */
  GPtrArray *expanded = split(profile, strlen(profile), error);
  if (expanded == NULL) {
    return NULL;
  }
  /* The index stays put after a removal because the next pair moves into the gap; stepping on
     would skip it. */
  for (guint i = 0; i < expanded->len;) {
    const Pair *pair = g_ptr_array_index(expanded, i);
    if (find_pair(pairs, pair->name) != NULL) {
      g_ptr_array_remove_index(expanded, i);
    } else {
      i++;
    }
  }
  /* The pairs are copied since the caller frees the originals. With the profile
     "fps=30&compression=20", the string "streamprofile=p&fps=15" becomes compression=20,
     streamprofile=p, fps=15. */
  for (guint i = 0; i < pairs->len; i++) {
    const Pair *pair = g_ptr_array_index(pairs, i);
    Pair *copy = g_new(Pair, 1);
    copy->name = g_strdup(pair->name);
    copy->value = g_strdup(pair->value);
    g_ptr_array_add(expanded, copy);
  }
  return expanded;
}

/* The media type that "videocodec" chooses among the supported ones, or the default. */
static const char *choose_media_type(UrlOptionParserContext *context, GPtrArray *pairs,
                                     GError **error) {
  /* The pairs are already expanded, so a profile can choose the codec as well, unless the string
     gives its own. */
  const Pair *codec = find_pair(pairs, VIDEOCODEC);
  if (codec == NULL) {
    return context->default_media_type;
  }
  for (gchar **type = context->media_types; *type != NULL; type++) {
    if (g_ascii_strcasecmp(*type, codec->value) == 0) {
      /* Returns the spelling from the supported list, not the client's. Registrations are matched
         case-sensitively, so "H264" in the request still finds callbacks registered for "h264". */
      return *type;
    }
  }
  g_autofree gchar *quoted = quote_str(codec->value);
  g_autofree gchar *supported = g_strjoinv(", ", context->media_types);
  g_set_error(error, URL_OPTION_PARSER_ERROR, URL_OPTION_PARSER_ERROR_INVALID_VALUE,
              "unsupported codec for option \"%s\": %s (supported: %s)", VIDEOCODEC, quoted,
              supported[0] != '\0' ? supported : "none");
  return NULL;
}

/* Types one option into the running parse's table. */
static gboolean parse_option(UrlOptionParserContext *context, const char *media_type,
                             const Pair *pair, GError **error) {
  /* Registrations come before the vocabulary, so a callback can take over a built-in option for
     one media type while others keep the table's handling. */
  Registration *registration = find_registration(context, media_type, pair->name);
  if (registration != NULL) {
    /* A local error shows whether the callback gave a reason, even if the caller passed NULL for
       error. */
    g_autoptr(GError) local = NULL;
    gboolean ok = registration->callback(context, pair->name, &local);
    /* TRUE alone is not enough: the callback must also have left the error unset and stored an
       entry under the option's own name. */
    if (ok && local == NULL && context->parsed_values != NULL &&
        g_hash_table_contains(context->parsed_values, pair->name)) {
      return TRUE;
    }
    /* Builds a message when the callback's own account can't be used. If it returned FALSE with an
       error, this is skipped and that error is passed on unchanged. */
    if (ok || local == NULL) {
      g_clear_error(&local);
      g_autofree gchar *quoted = quote_str(pair->name);
      g_set_error(&local, URL_OPTION_PARSER_ERROR, URL_OPTION_PARSER_ERROR_FAILED,
                  ok ? "the callback of option %s stored no value"
                     : "the callback of option %s failed without saying why",
                  quoted);
    }
    g_propagate_error(error, g_steal_pointer(&local));
    return FALSE;
  }
  const VocabularyEntry *entry = vocabulary_lookup(pair->name);
  if (entry != NULL) {
    GValue *value = parse_value(entry, pair->value, error);
    if (value == NULL) {
      return FALSE;
    }
    g_hash_table_replace(context->parsed_values, g_strdup(pair->name), value);
    return TRUE;
  }
  g_autofree gchar *quoted_name = quote_str(pair->name);
  g_autofree gchar *quoted_value = quote_str(pair->value);
  /* The name is registered, but for a different media type, so the client is told that the option
     does not fit instead of that it is unknown. */
  if (find_registration(context, NULL, pair->name) != NULL) {
    g_autofree gchar *quoted_type = quote_str(media_type);
    g_set_error(error, URL_OPTION_PARSER_ERROR, URL_OPTION_PARSER_ERROR_INVALID_VALUE,
                "option %s (value %s) is not valid for media type %s", quoted_name, quoted_value,
                quoted_type);
  } else {
    g_set_error(error, URL_OPTION_PARSER_ERROR, URL_OPTION_PARSER_ERROR_UNKNOWN_OPTION,
                "unknown option %s (value %s)", quoted_name, quoted_value);
  }
  return FALSE;
}

static gboolean parse_pairs(UrlOptionParserContext *context, GPtrArray *pairs, GError **error) {
  const char *chosen = choose_media_type(context, pairs, error);
  if (chosen == NULL) {
    return FALSE;
  }
  /* A callback may set the media types again, which frees the chosen name. */
  g_autofree gchar *media_type = g_strdup(chosen);
  /* The callbacks read the raw text of any option, so every one is there first. */
  GHashTable *raw = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
  for (guint i = 0; i < pairs->len; i++) {
    const Pair *pair = g_ptr_array_index(pairs, i);
    g_hash_table_replace(raw, g_strdup(pair->name), g_strdup(pair->value));
  }
  /* The swap comes before any option is typed, so the raw values stay those of this parse even if
     a later option fails. */
  g_clear_pointer(&context->raw_values, g_hash_table_unref);
  context->raw_values = raw;

  /* Options are typed in order, those from the profile first, and the first failure ends the
     parse. */
  for (guint i = 0; i < pairs->len; i++) {
    if (!parse_option(context, media_type, g_ptr_array_index(pairs, i), error)) {
      return FALSE;
    }
  }
  /* Looks at the typed result and not the text, so a callback registered for this option has its
     say. The type is checked because a callback may have stored something other than a boolean. If
     the option is absent, the stream counts as having video. */
  const GValue *video = g_hash_table_lookup(context->parsed_values, VIDEO);
  if (video != NULL && G_VALUE_HOLDS_BOOLEAN(video) && !g_value_get_boolean(video)) {
    const Pair *pair = find_pair(pairs, VIDEO);
    /* There may be no matching pair when a callback for another option stored this entry; the
       message then shows "0". */
    g_autofree gchar *quoted = quote_str(pair != NULL ? pair->value : "0");
    g_set_error(error, URL_OPTION_PARSER_ERROR, URL_OPTION_PARSER_ERROR_NO_VIDEO,
                "option \"%s\" is %s: the stream has no video", VIDEO, quoted);
    return FALSE;
  }
  return TRUE;
}

gboolean url_option_parser_parse_len(UrlOptionParserContext *context, const gchar *options,
                                     gssize length, GHashTable **parsed_values, GError **error) {
  g_return_val_if_fail(URL_OPTION_PARSER_IS_CONTEXT(context), FALSE);
  g_return_val_if_fail(parsed_values != NULL, FALSE);
  /* A length of -1 means that the string ends at its NUL; other negative lengths are refused. */
  g_return_val_if_fail(length >= -1, FALSE);
  g_return_val_if_fail(error == NULL || *error == NULL, FALSE);
  *parsed_values = NULL;
  if (options == NULL) {
    g_set_error_literal(error, URL_OPTION_PARSER_ERROR, URL_OPTION_PARSER_ERROR_FAILED,
                        "no options string given");
    return FALSE;
  }
  /* Reached when a callback starts a parse on its own context. The table in the context belongs to
     the outer parse, and a second one would overwrite it. */
  if (context->parsed_values != NULL) {
    g_set_error_literal(error, URL_OPTION_PARSER_ERROR, URL_OPTION_PARSER_ERROR_FAILED,
                        "a parse is already running on this context");
    return FALSE;
  }
  gsize size = length < 0 ? strlen(options) : (gsize)length;

  g_autoptr(GPtrArray) expanded = NULL;
  {
    /* The inner block frees the first list before any callback runs; expanded holds either its own
       reference to it or a list of copies. */
    g_autoptr(GPtrArray) pairs = split(options, size, error);
    expanded = pairs != NULL ? expand_profile(context, pairs, error) : NULL;
  }
  if (expanded == NULL) {
    return FALSE;
  }
  /* A callback may drop the last reference the caller holds. */
  g_object_ref(context);
  /* From here to the steal below, the context counts as parsing and callbacks can reach the table. */
  context->parsed_values = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, value_free);
  gboolean ok = parse_pairs(context, expanded, error);
  /* Taking the table out ends the running state on success and failure alike. It has to happen
     before the unref, which may finalize the context and would free the table with it. */
  g_autoptr(GHashTable) table = g_steal_pointer(&context->parsed_values);
  g_object_unref(context);
  /* The partly filled table is released by its cleanup and the caller's pointer stays NULL. */
  if (!ok) {
    return FALSE;
  }
  *parsed_values = g_steal_pointer(&table);
  return TRUE;
}

gboolean url_option_parser_parse(UrlOptionParserContext *context, const gchar *options,
                                 GHashTable **parsed_values, GError **error) {
  /* The -1 makes the length come from the closing NUL, so the string must have one. */
  return url_option_parser_parse_len(context, options, -1, parsed_values, error);
}
