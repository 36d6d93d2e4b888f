// map.cpp: RyxMap, the service's map of typed values.
//
// A map may be read by a source's thread while the client writes it (settings applied to
// a running stream), so every access takes the map's lock. Keys stay sorted, which gives
// the variant its stable order.
#include <array>
#include <map>
#include <mutex>
#include <string>
#include <variant>

#include "ryx-private.h"

namespace {

using Quad = std::array<guint32, 4>;
// Index order is the type tag: boolean, uint32, double, string, quad32u.
using Value = std::variant<bool, guint32, gdouble, std::string, Quad>;
using Entries = std::map<std::string, Value>;

}  // namespace

// The mutex and the entries are held by pointer because GObject hands out the instance as raw
// zeroed memory and runs no C++ constructors or destructors on it. Instance init creates both,
// finalize deletes both, and they stay the same objects in between.
struct _RyxMap {
  GObject parent_instance;
  std::mutex *lock;
  Entries *entries;
};

G_DEFINE_FINAL_TYPE(RyxMap, ryx_map, G_TYPE_OBJECT)

static void ryx_map_finalize(GObject *object) {
  // No lock is taken here: finalize runs once the last reference has gone, so no other holder of a
  // reference can be reading.
  RyxMap *map = RYX_MAP(object);
  delete map->entries;
  delete map->lock;
  G_OBJECT_CLASS(ryx_map_parent_class)->finalize(object);
}

static void ryx_map_class_init(RyxMapClass *klass) {
  G_OBJECT_CLASS(klass)->finalize = ryx_map_finalize;
}

static void ryx_map_init(RyxMap *map) {
  map->lock = new std::mutex;
  map->entries = new Entries;
}

namespace {

// The caller must hold the map's lock, and the pointer points into the entry itself. NULL means
// either no such key or a value of another type, since nothing is converted: a key stored as
// uint32 30 and read as a double gives the caller's default, not 30.0.
template <typename T>
const T *find(RyxMap *map, const gchar *key) {
  auto it = map->entries->find(key);
  if (it == map->entries->end()) {
    return nullptr;
  }
  return std::get_if<T>(&it->second);
}

// Takes the lock itself, so a caller must not already hold it: std::mutex is not recursive. An
// existing entry is replaced whatever its type was.
void store(RyxMap *map, const gchar *key, Value value) {
  std::lock_guard guard(*map->lock);
  (*map->entries)[key] = std::move(value);
}

}  // namespace

RyxMap *ryx_map_new(void) {
  return RYX_MAP(g_object_new(RYX_TYPE_MAP, nullptr));
}

// Looks at the key alone, so this can be TRUE while a getter for another type still returns its
// default.
gboolean ryx_map_contains(RyxMap *map, const gchar *key) {
  RYX_RETURN_VAL_IF_FAIL(RYX_IS_MAP(map), FALSE);
  RYX_RETURN_VAL_IF_FAIL(key != NULL, FALSE);
  std::lock_guard guard(*map->lock);
  return map->entries->count(key) != 0;
}

gboolean ryx_map_remove(RyxMap *map, const gchar *key) {
  RYX_RETURN_VAL_IF_FAIL(RYX_IS_MAP(map), FALSE);
  RYX_RETURN_VAL_IF_FAIL(key != NULL, FALSE);
  std::lock_guard guard(*map->lock);
  return map->entries->erase(key) != 0;
}

guint ryx_map_size(RyxMap *map) {
  RYX_RETURN_VAL_IF_FAIL(RYX_IS_MAP(map), 0);
  std::lock_guard guard(*map->lock);
  return map->entries->size();
}

gboolean ryx_map_get_boolean(RyxMap *map, const gchar *key, gboolean def) {
  RYX_RETURN_VAL_IF_FAIL(RYX_IS_MAP(map), def);
  RYX_RETURN_VAL_IF_FAIL(key != NULL, def);
  std::lock_guard guard(*map->lock);
  const bool *v = find<bool>(map, key);
  return v ? *v : def;
}

guint32 ryx_map_get_uint32(RyxMap *map, const gchar *key, guint32 def) {
  RYX_RETURN_VAL_IF_FAIL(RYX_IS_MAP(map), def);
  RYX_RETURN_VAL_IF_FAIL(key != NULL, def);
  std::lock_guard guard(*map->lock);
  const guint32 *v = find<guint32>(map, key);
  return v ? *v : def;
}

gdouble ryx_map_get_double(RyxMap *map, const gchar *key, gdouble def) {
  RYX_RETURN_VAL_IF_FAIL(RYX_IS_MAP(map), def);
  RYX_RETURN_VAL_IF_FAIL(key != NULL, def);
  std::lock_guard guard(*map->lock);
  const gdouble *v = find<gdouble>(map, key);
  return v ? *v : def;
}

// The result is borrowed from the map, or is def itself. It lasts until the entry is overwritten
// or removed or the map is finalized.
const gchar *ryx_map_get_string(RyxMap *map, const gchar *key, const gchar *def) {
  RYX_RETURN_VAL_IF_FAIL(RYX_IS_MAP(map), def);
  RYX_RETURN_VAL_IF_FAIL(key != NULL, def);
  std::lock_guard guard(*map->lock);
  const std::string *v = find<std::string>(map, key);
  return v ? v->c_str() : def;
}

// On FALSE the outputs are left untouched. Each output may be NULL to skip it: with 1, 2, 3, 4
// stored and v1 NULL, the call writes 1, 3 and 4.
gboolean ryx_map_get_quad32u(RyxMap *map, const gchar *key, guint32 *v0, guint32 *v1, guint32 *v2,
                             guint32 *v3) {
  RYX_RETURN_VAL_IF_FAIL(RYX_IS_MAP(map), FALSE);
  RYX_RETURN_VAL_IF_FAIL(key != NULL, FALSE);
  std::lock_guard guard(*map->lock);
  const Quad *v = find<Quad>(map, key);
  if (!v) {
    return FALSE;
  }
  guint32 *out[] = {v0, v1, v2, v3};
  for (size_t i = 0; i < 4; i++) {
    if (out[i]) {
      *out[i] = (*v)[i];
    }
  }
  return TRUE;
}

void ryx_map_set_boolean(RyxMap *map, const gchar *key, gboolean value) {
  RYX_RETURN_IF_FAIL(RYX_IS_MAP(map));
  RYX_RETURN_IF_FAIL(key != NULL);
  // A gboolean is an int, so it is reduced to true or false first: 5 is stored as true and reads
  // back as 1.
  store(map, key, Value(std::in_place_index<0>, value != FALSE));
}

void ryx_map_set_uint32(RyxMap *map, const gchar *key, guint32 value) {
  RYX_RETURN_IF_FAIL(RYX_IS_MAP(map));
  RYX_RETURN_IF_FAIL(key != NULL);
  store(map, key, Value(std::in_place_index<1>, value));
}

void ryx_map_set_double(RyxMap *map, const gchar *key, gdouble value) {
  RYX_RETURN_IF_FAIL(RYX_IS_MAP(map));
  RYX_RETURN_IF_FAIL(key != NULL);
  store(map, key, Value(std::in_place_index<2>, value));
}

void ryx_map_set_string(RyxMap *map, const gchar *key, const gchar *value) {
  RYX_RETURN_IF_FAIL(RYX_IS_MAP(map));
  RYX_RETURN_IF_FAIL(key != NULL);
  RYX_RETURN_IF_FAIL(value != NULL);
  // Naming the index makes the value a std::string that copies the text; left to overload rules
  // before C++20, a char pointer could turn into a bool.
  store(map, key, Value(std::in_place_index<3>, value));
}

void ryx_map_set_quad32u(RyxMap *map, const gchar *key, guint32 v0, guint32 v1, guint32 v2,
                         guint32 v3) {
  RYX_RETURN_IF_FAIL(RYX_IS_MAP(map));
  RYX_RETURN_IF_FAIL(key != NULL);
  store(map, key, Value(std::in_place_index<4>, Quad{v0, v1, v2, v3}));
}

// Entries of src win and keys found only in dst stay: {a:1, b:2} merged with {b:3, c:4} gives
// {a:1, b:3, c:4}.
void ryx_map_merge(RyxMap *dst, RyxMap *src) {
  RYX_RETURN_IF_FAIL(RYX_IS_MAP(dst));
  RYX_RETURN_IF_FAIL(RYX_IS_MAP(src));
  if (dst == src) {
    return;
  }
  // Copy first, so that the two locks are never held together (no order to deadlock on).
  Entries copy;
  {
    std::lock_guard guard(*src->lock);
    copy = *src->entries;
  }
  std::lock_guard guard(*dst->lock);
  for (auto &[key, value] : copy) {
    (*dst->entries)[key] = std::move(value);
  }
}

GVariant *ryx_map_to_variant(RyxMap *map) {
  RYX_RETURN_VAL_IF_FAIL(RYX_IS_MAP(map), nullptr);
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
  {
    // Held for the whole walk, so the variant shows the map at one moment.
    std::lock_guard guard(*map->lock);
    for (const auto &[key, value] : *map->entries) {
      GVariant *v = nullptr;
      switch (value.index()) {
        case 0:
          v = g_variant_new_boolean(std::get<0>(value));
          break;
        case 1:
          v = g_variant_new_uint32(std::get<1>(value));
          break;
        case 2:
          v = g_variant_new_double(std::get<2>(value));
          break;
        case 3:
          v = g_variant_new_string(std::get<3>(value).c_str());
          break;
        // Index 4, the quad. A type added to Value needs its own case above, or std::get<4> throws
        // for it.
        default: {
          const Quad &q = std::get<4>(value);
          v = g_variant_new("(uuuu)", q[0], q[1], q[2], q[3]);
          break;
        }
      }
      // The builder takes over v's floating reference, so v is not released here.
      g_variant_builder_add(&builder, "{sv}", key.c_str(), v);
    }
  }
  // Sinking the floating reference gives the caller a full one to unref.
  return g_variant_ref_sink(g_variant_builder_end(&builder));
}

namespace ryx_sim {

// Values are held by value, so later changes to either map do not reach the other. The caller owns
// the new map.
RyxMap *map_copy(RyxMap *map) {
  RyxMap *copy = ryx_map_new();
  ryx_map_merge(copy, map);
  return copy;
}

}  // namespace ryx_sim
