// quad_config.cpp: the quad channel, read from the device's key file.
//
// One process-wide value, -1 until a key file names a channel. A file or key that is
// missing leaves the last value read in place; only a read that succeeds changes it.
#include <atomic>

#include "common/deleters.h"
#include "common/precondition.h"
#include "ryx-reader.h"

namespace {

// A missing file and a missing key are no errors. The domain is compared as well as the
// number: a file that does not begin with a group fails to load with
// G_KEY_FILE_ERROR_GROUP_NOT_FOUND, whose number is G_FILE_ERROR_NOENT's, and must not
// pass for a missing file.
bool is_missing_file(const GError *error) {
  return g_error_matches(error, G_FILE_ERROR, G_FILE_ERROR_NOENT);
}
bool is_missing_key(const GError *error) {
  return g_error_matches(error, G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_KEY_NOT_FOUND);
}

// Set by whichever thread parses options, read by the camera option of any other;
// relaxed is enough for a lone value.
std::atomic<gint32> quad_channel{-1};

}  // namespace

gboolean quad_config_setup(const gchar *file_name, GError **error) {
  RYX_RETURN_VAL_IF_FAIL(file_name != NULL, FALSE);
  RYX_RETURN_VAL_IF_FAIL(error == NULL || *error == NULL, FALSE);

  // The decision needs the code of the error, so it is taken here even when the caller
  // does not want the message.
  g_autoptr(GError) local = nullptr;
  ryx_reader::GKeyFilePtr key_file(g_key_file_new());
  if (!g_key_file_load_from_file(key_file.get(), file_name, G_KEY_FILE_NONE, &local)) {
    if (is_missing_file(local)) {
      return TRUE;
    }
    g_propagate_error(error, g_steal_pointer(&local));
    return FALSE;
  }
  gint channel = g_key_file_get_integer(key_file.get(), "Common", "quad_channel", &local);
  if (local == nullptr) {
    quad_channel.store(channel, std::memory_order_relaxed);
    return TRUE;
  }
  if (is_missing_key(local)) {
    return TRUE;
  }
  g_propagate_error(error, g_steal_pointer(&local));
  return FALSE;
}

gint32 quad_config_get_quad_channel(void) {
  return quad_channel.load(std::memory_order_relaxed);
}
