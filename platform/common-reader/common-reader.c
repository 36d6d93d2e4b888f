/* common-reader.c: the framework's record handling and the host side that loads a reader
 * plug-in, as the device's framework does. */
#include "common-reader.h"

#include <dlfcn.h>
#include <gio/gio.h>
#include <string.h>

/* host_state bits */
enum {
  HOST_CREATED = 1u << 0,
  HOST_SET_UP = 1u << 1,
};

typedef CommonParameters *(*ReaderCreateParametersFunc)(void);

struct _CommonReaderPlugin {
  void *handle;
  ReaderCreateParametersFunc create;
  gchar *path;
};

static void free_caps_table(gpointer table) {
  g_hash_table_unref(table);
}

void common_reader_free_common_parameters(CommonParameters *reader) {
  if (reader == NULL) {
    return;
  }
  g_free(reader->log_prefix);
  g_list_free_full(reader->caps_list, free_caps_table);
  g_free(reader);
}

CommonReaderPlugin *common_reader_plugin_open(const gchar *path, GError **error) {
  g_return_val_if_fail(path != NULL, NULL);
  g_return_val_if_fail(error == NULL || *error == NULL, NULL);

  /* RTLD_LOCAL keeps the plug-in's symbols to itself, as the framework loads readers.
   * RTLD_NODELETE because the plug-in and the libraries it brings register GTypes, which
   * cannot be unregistered: after an unload and a reload their types would point into
   * unmapped code. */
  void *handle = dlopen(path, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (handle == NULL) {
    g_set_error(error, G_IO_ERROR, G_IO_ERROR_FAILED, "cannot load reader plug-in %s: %s", path,
                dlerror());
    return NULL;
  }
  dlerror();
  void *entry = dlsym(handle, "reader_create_parameters");
  if (entry == NULL) {
    g_set_error(error, G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED,
                "%s is not a reader plug-in: no reader_create_parameters", path);
    dlclose(handle);
    return NULL;
  }
  CommonReaderPlugin *plugin = g_new0(CommonReaderPlugin, 1);
  plugin->handle = handle;
  /* POSIX guarantees that a data pointer from dlsym converts to a function pointer. */
  memcpy(&plugin->create, &entry, sizeof entry);
  plugin->path = g_strdup(path);
  return plugin;
}

void common_reader_plugin_close(CommonReaderPlugin *plugin) {
  if (plugin == NULL) {
    return;
  }
  dlclose(plugin->handle);
  g_free(plugin->path);
  g_free(plugin);
}

CommonParameters *common_reader_create(CommonReaderPlugin *plugin,
                                       const CommonReaderConfig *config) {
  g_return_val_if_fail(plugin != NULL, NULL);
  g_return_val_if_fail(config != NULL, NULL);

  CommonParameters *reader = plugin->create();
  if (reader == NULL) {
    return NULL;
  }
  reader->on_packet = config->on_packet;
  reader->on_frames_lost = config->on_frames_lost;
  reader->user_data = config->user_data;
  reader->stream_index = config->stream_index;
  reader->buffer_ms = config->buffer_ms;
  reader->prebuffering = config->prebuffering;
  reader->log_prefix = g_strdup(config->log_prefix ? config->log_prefix : "");
  reader->caps_list = NULL;
  reader->host_state = HOST_CREATED;
  return reader;
}

gboolean common_reader_setup(CommonParameters *reader, const gchar *options, GError **error) {
  g_return_val_if_fail(reader != NULL, FALSE);
  g_return_val_if_fail(error != NULL && *error == NULL, FALSE);

  if (reader->host_state & HOST_SET_UP) {
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_EXISTS, "reader is already set up");
    return FALSE;
  }
  if (reader->on_packet == NULL) {
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT,
                        "reader has no packet callback");
    return FALSE;
  }
  reader->host_state |= HOST_SET_UP;
  return reader->setup(options, reader, error);
}

GHashTable *common_reader_get_caps(CommonParameters *reader) {
  g_return_val_if_fail(reader != NULL, NULL);
  return reader->caps_list ? reader->caps_list->data : NULL;
}

void common_reader_free(CommonParameters *reader) {
  if (reader != NULL) {
    reader->free(reader);
  }
}
