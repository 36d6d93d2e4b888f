// map_to_str.cpp: a settings map as one line of text, for the log.
#include "common/deleters.h"
#include "common/precondition.h"
#include "ryx-reader.h"

gchar *util_map_to_str(RyxMap *map) {
  RYX_RETURN_VAL_IF_FAIL(map != NULL, NULL);
  ryx_reader::GVariantPtr variant(ryx_map_to_variant(map));
  return g_variant_print(variant.get(), FALSE);
}
