// system.cpp: the system object (capabilities) and channels with their resolutions.
//
// Legacy clients name a resolution ("4CIF", "D1", or a size such as "1280x720") instead of
// choosing one from the list; the service then puts the resolution that fits best first,
// because such a client takes the first entry as the stream's size.
#include <algorithm>
#include <cstdlib>
#include <optional>

#include "ryx-private.h"

struct _RyxSystem {
  GObject parent_instance;
};

G_DEFINE_FINAL_TYPE(RyxSystem, ryx_system, G_TYPE_OBJECT)

static void ryx_system_class_init(RyxSystemClass *) {}
static void ryx_system_init(RyxSystem *) {}

struct _RyxChannel {
  GObject parent_instance;
  // The number is the only thing kept. ryx_channel_get_resolutions looks the configuration up
  // again by this number, so a channel that has gone since ryx_channel_get is reported there as
  // not found.
  guint32 number;
};

G_DEFINE_FINAL_TYPE(RyxChannel, ryx_channel, G_TYPE_OBJECT)

static void ryx_channel_class_init(RyxChannelClass *) {}
static void ryx_channel_init(RyxChannel *) {}

namespace {

// One name with its size under each standard. Names whose size doesn't depend on the standard,
// such as VGA, carry the same size twice, so the lookup needs no special case.
struct LegacyName {
  const char *name;
  RyxResolution pal;
  RyxResolution ntsc;
};

// The analogue-era picture sizes, by video standard.
constexpr LegacyName kLegacyNames[] = {
    {"4CIF", {704, 576}, {704, 480}}, {"2CIF", {704, 288}, {704, 240}},
    {"CIF", {352, 288}, {352, 240}},  {"QCIF", {176, 144}, {176, 120}},
    {"D1", {720, 576}, {720, 480}},   {"VGA", {640, 480}, {640, 480}},
    {"QVGA", {320, 240}, {320, 240}},
};

// "WIDTHxHEIGHT" with two positive decimal numbers, nothing else.
std::optional<RyxResolution> parse_size(const char *text) {
  guint64 width = 0, height = 0;
  // The first x splits the text: "1280x720" gives "1280" and "720". With a second one, as in
  // "1x2x3", the height becomes "2x3" and fails to convert. Names such as "4CIF" hold no x and
  // leave here.
  const char *x = strpbrk(text, "xX");
  if (!x || x == text || !x[1]) {
    return std::nullopt;
  }
  g_autofree gchar *w = g_strndup(text, x - text);
  // The conversion refuses signs, white space and trailing characters. The bounds refuse zero and
  // keep both numbers within 32 bits, so the casts below lose nothing. No error is collected,
  // because the caller still tries the text as a name.
  const bool ok = g_ascii_string_to_unsigned(w, 10, 1, G_MAXUINT32, &width, nullptr) &&
                  g_ascii_string_to_unsigned(x + 1, 10, 1, G_MAXUINT32, &height, nullptr);
  if (!ok) {
    return std::nullopt;
  }
  return RyxResolution{static_cast<guint32>(width), static_cast<guint32>(height)};
}

// The size that the filter's "legacy" asks for, nullopt without one; false with error set
// when the filter cannot be understood.
bool legacy_target(RyxMap *filter, std::optional<RyxResolution> *target, GError **error) {
  // Returning true with the target left unset tells the caller to keep the channel's own order.
  if (!filter || !ryx_map_contains(filter, "legacy")) {
    return true;
  }
  const char *legacy = ryx_map_get_string(filter, "legacy", nullptr);
  // The key is known to be present, so a null string here means a value of another type, not a
  // missing one.
  if (!legacy) {
    g_set_error_literal(error, RYX_ERROR, RYX_ERROR_INVALID_ARGUMENT,
                        "\"legacy\" resolution is not a string");
    return false;
  }
  // The standard is checked before the size is looked at, so an unknown "default_video" is refused
  // even with a size such as "1280x720", which doesn't use it.
  const char *standard = ryx_map_get_string(filter, "default_video", "PAL");
  bool ntsc = g_ascii_strcasecmp(standard, "NTSC") == 0;
  if (!ntsc && g_ascii_strcasecmp(standard, "PAL") != 0) {
    g_set_error(error, RYX_ERROR, RYX_ERROR_INVALID_ARGUMENT,
                "unknown \"default_video\" \"%s\" (PAL or NTSC)", standard);
    return false;
  }
  if (auto size = parse_size(legacy)) {
    *target = size;
    return true;
  }
  for (const LegacyName &n : kLegacyNames) {
    if (g_ascii_strcasecmp(legacy, n.name) == 0) {
      *target = ntsc ? n.ntsc : n.pal;
      return true;
    }
  }
  g_set_error(error, RYX_ERROR, RYX_ERROR_INVALID_ARGUMENT, "unknown legacy resolution \"%s\"",
              legacy);
  return false;
}

// Sum of the differences in width and height, taken in 64 bits so that neither the subtraction nor
// the sum can overflow. From 704x576, 800x600 is 96 + 24 = 120 away and 640x480 is 64 + 96 = 160,
// so 800x600 comes first.
guint64 distance(const RyxResolution &a, const RyxResolution &b) {
  return static_cast<guint64>(std::llabs(gint64{a.width} - gint64{b.width})) +
         static_cast<guint64>(std::llabs(gint64{a.height} - gint64{b.height}));
}

}  // namespace

RyxSystem *ryx_system_new(GError **error) {
  RYX_RETURN_VAL_IF_FAIL(error == NULL || *error == NULL, nullptr);
  if (ryx_sim::injected_failure("ryx_system_new", error)) {
    return nullptr;
  }
  return RYX_SYSTEM(g_object_new(RYX_TYPE_SYSTEM, nullptr));
}

RyxMap *ryx_system_get_caps(RyxSystem *system, GError **error) {
  RYX_RETURN_VAL_IF_FAIL(RYX_IS_SYSTEM(system), nullptr);
  RYX_RETURN_VAL_IF_FAIL(error == NULL || *error == NULL, nullptr);
  if (ryx_sim::injected_failure("ryx_system_get_caps", error)) {
    return nullptr;
  }
  return ryx_sim::device_caps();
}

RyxChannel *ryx_channel_get(guint32 channel, GError **error) {
  RYX_RETURN_VAL_IF_FAIL(error == NULL || *error == NULL, nullptr);
  if (ryx_sim::injected_failure("ryx_channel_get", error)) {
    return nullptr;
  }
  ryx_sim::ChannelConfig config;
  // The device is asked before the object is created, so the failure path has nothing to release.
  if (!ryx_sim::device_channel(channel, &config)) {
    g_set_error(error, RYX_ERROR, RYX_ERROR_NOT_FOUND, "no channel %u", channel);
    return nullptr;
  }
  RyxChannel *object = RYX_CHANNEL(g_object_new(RYX_TYPE_CHANNEL, nullptr));
  object->number = channel;
  return object;
}

guint32 ryx_channel_get_number(RyxChannel *channel) {
  RYX_RETURN_VAL_IF_FAIL(RYX_IS_CHANNEL(channel), 0);
  return channel->number;
}

RyxResolutionList *ryx_channel_get_resolutions(RyxChannel *channel, RyxMap *filter,
                                               GError **error) {
  RYX_RETURN_VAL_IF_FAIL(RYX_IS_CHANNEL(channel), nullptr);
  RYX_RETURN_VAL_IF_FAIL(filter == NULL || RYX_IS_MAP(filter), nullptr);
  RYX_RETURN_VAL_IF_FAIL(error == NULL || *error == NULL, nullptr);
  if (ryx_sim::injected_failure("ryx_channel_get_resolutions", error)) {
    return nullptr;
  }
  ryx_sim::ChannelConfig config;
  if (!ryx_sim::device_channel(channel->number, &config)) {
    g_set_error(error, RYX_ERROR, RYX_ERROR_NOT_FOUND, "channel %u no longer exists",
                channel->number);
    return nullptr;
  }
  std::optional<RyxResolution> target;
  if (!legacy_target(filter, &target, error)) {
    return nullptr;
  }
  std::vector<RyxResolution> list = config.resolutions;
  // Sorting only reorders: each resolution of the channel stays in the list, even when none
  // matches the target exactly.
  if (target) {
    // Nearest first (an exact match is at distance 0); ties keep the channel's order.
    std::stable_sort(list.begin(), list.end(), [&](const RyxResolution &a, const RyxResolution &b) {
      return distance(a, *target) < distance(b, *target);
    });
  }
  // The header and its entries share one block, sized for the entries after the header. An empty
  // list still gives a valid block with count 0.
  auto *out = static_cast<RyxResolutionList *>(
      g_malloc(sizeof(RyxResolutionList) + list.size() * sizeof(RyxResolution)));
  out->count = list.size();
  std::copy(list.begin(), list.end(), out->resolutions);
  return out;
}
