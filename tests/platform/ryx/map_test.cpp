// RyxMap: typed values, defaults on absence or another type, merge, and the variant form.
#include <gtest/gtest.h>

#include "ryx-sim.h"

namespace {

// Creates a map and releases it at the end of the scope. Like any single owner it must not be
// copied, as both copies would drop the one reference.
struct MapPtr {
  RyxMap *map = ryx_map_new();
  ~MapPtr() { g_object_unref(map); }
  operator RyxMap *() const { return map; }
};

enum class Type { kBoolean, kUint32, kDouble, kString, kQuad };

// Writes one fixed value per type. The getter test below repeats these values, such as 7, 2.5 and
// "text", so they must be changed together.
void set(RyxMap *map, const char *key, Type type) {
  switch (type) {
    case Type::kBoolean:
      ryx_map_set_boolean(map, key, TRUE);
      break;
    case Type::kUint32:
      ryx_map_set_uint32(map, key, 7);
      break;
    case Type::kDouble:
      ryx_map_set_double(map, key, 2.5);
      break;
    case Type::kString:
      ryx_map_set_string(map, key, "text");
      break;
    case Type::kQuad:
      ryx_map_set_quad32u(map, key, 1, 2, 3, 4);
      break;
  }
}

// Every getter on a key that holds each type: only the matching getter sees the value,
// the others return their default untouched.
TEST(RyxMap, GettersReturnTheDefaultForAbsentKeysAndOtherTypes) {
  const Type types[] = {Type::kBoolean, Type::kUint32, Type::kDouble, Type::kString, Type::kQuad};
  for (Type stored : types) {
    MapPtr map;
    // Written over a value of another type first: a setter replaces any earlier type.
    set(map, "k", stored == Type::kString ? Type::kUint32 : Type::kString);
    set(map, "k", stored);
    SCOPED_TRACE(static_cast<int>(stored));
    // The key was written twice with different types, so a size of 1 shows that the second write
    // replaced the entry instead of adding one beside it.
    EXPECT_EQ(1u, ryx_map_size(map));
    EXPECT_EQ(stored == Type::kBoolean, ryx_map_get_boolean(map, "k", FALSE));
    // The defaults differ from the stored values (99 against 7, -1.0 against 2.5), so a result
    // shows which of the two was returned.
    EXPECT_EQ(stored == Type::kUint32 ? 7u : 99u, ryx_map_get_uint32(map, "k", 99));
    EXPECT_EQ(stored == Type::kDouble ? 2.5 : -1.0, ryx_map_get_double(map, "k", -1.0));
    EXPECT_STREQ(stored == Type::kString ? "text" : "def", ryx_map_get_string(map, "k", "def"));
    // Filled with 9 to detect writes: on a key of another type the getter returns FALSE and must
    // leave the outputs as they were.
    guint32 v[4] = {9, 9, 9, 9};
    EXPECT_EQ(stored == Type::kQuad, ryx_map_get_quad32u(map, "k", &v[0], &v[1], &v[2], &v[3]));
    EXPECT_EQ(stored == Type::kQuad ? 1u : 9u, v[0]);
    EXPECT_EQ(stored == Type::kQuad ? 4u : 9u, v[3]);

    EXPECT_FALSE(ryx_map_contains(map, "other"));
    EXPECT_EQ(42u, ryx_map_get_uint32(map, "other", 42));
    EXPECT_TRUE(ryx_map_remove(map, "k"));
    // The return value says whether something was removed, so the second call on the same key is
    // FALSE.
    EXPECT_FALSE(ryx_map_remove(map, "k"));
    EXPECT_EQ(0u, ryx_map_size(map));
  }
}

TEST(RyxMap, KeepsItsOwnCopyOfStrings) {
  MapPtr map;
  gchar *text = g_strdup("legacy");
  ryx_map_set_string(map, "select", text);
  // Overwriting the text before freeing it makes a map that kept the pointer show a wrong value,
  // even if the freed memory happened to stay intact.
  text[0] = 'X';
  g_free(text);
  EXPECT_STREQ("legacy", ryx_map_get_string(map, "select", nullptr));
}

TEST(RyxMap, MergeReplacesEntriesWithTheSameKeyAndKeepsTheRest) {
  MapPtr dst, src;
  ryx_map_set_uint32(dst, "channel", 1);
  ryx_map_set_string(dst, "keep", "yes");
  ryx_map_set_double(src, "channel", 2.0);
  ryx_map_set_boolean(src, "new", TRUE);
  ryx_map_merge(dst, src);
  // Merging a map into itself must change nothing; it also modifies and walks the same map, which
  // the checks below would reveal.
  ryx_map_merge(dst, dst);
  EXPECT_EQ(3u, ryx_map_size(dst));
  // The merge carries the type along with the value: "channel" was a uint32 and is now a double.
  EXPECT_EQ(2.0, ryx_map_get_double(dst, "channel", 0));
  EXPECT_STREQ("yes", ryx_map_get_string(dst, "keep", nullptr));
  EXPECT_TRUE(ryx_map_get_boolean(dst, "new", FALSE));
  EXPECT_EQ(2u, ryx_map_size(src));
}

TEST(RyxMap, VariantIsAVardictWithSortedKeysAndEveryType) {
  MapPtr map;
  ryx_map_set_string(map, "z", "last");
  ryx_map_set_quad32u(map, "segment.bytes", 1, 2, 3, 0);
  ryx_map_set_double(map, "framerate", 29.97);
  ryx_map_set_uint32(map, "channel", 1);
  ryx_map_set_boolean(map, "a", FALSE);
  GVariant *variant = ryx_map_to_variant(map);
  ASSERT_NE(nullptr, variant);
  // The caller gets a full reference, not a floating one, and therefore has to release it, as done
  // below.
  EXPECT_FALSE(g_variant_is_floating(variant));
  EXPECT_TRUE(g_variant_is_of_type(variant, G_VARIANT_TYPE("a{sv}")));
  // Printed without type annotations for the container. The keys come out sorted, not in the order
  // they were set, and 29.97 appears with the 17 digits GLib uses for doubles.
  gchar *text = g_variant_print(variant, FALSE);
  EXPECT_STREQ(
      "{'a': <false>, 'channel': <uint32 1>, 'framerate': <29.969999999999999>, "
      "'segment.bytes': <(uint32 1, uint32 2, uint32 3, uint32 0)>, 'z': <'last'>}",
      text);
  g_free(text);
  g_variant_unref(variant);

  MapPtr empty;
  variant = ryx_map_to_variant(empty);
  // A map without entries gives an empty dictionary and not a null pointer.
  EXPECT_EQ(0u, g_variant_n_children(variant));
  g_variant_unref(variant);
}

}  // namespace
