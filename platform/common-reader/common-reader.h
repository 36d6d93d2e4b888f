/* common-reader.h: the common reader framework's side of a reader plug-in.
 *
 * The framework loads a reader plug-in, calls its entry point reader_create_parameters()
 * and gets a record that begins with CommonParameters: operation slots that the plug-in
 * fills and the framework calls, callbacks and settings that the framework fills. The
 * framework releases the record with common_reader_free_common_parameters() once the
 * plug-in's free operation has released its own part.
 *
 * On the device the framework is closed; platform/common-reader holds a stand-in with the
 * same record layout, plus the host side (loading a plug-in by path) that tools and tests
 * use to drive a plug-in as the device does.
 */
#ifndef COMMON_READER_H
#define COMMON_READER_H

#include <glib.h>

G_BEGIN_DECLS

/* FFmpeg's headers declare C functions without extern "C" of their own. */
#include <libavcodec/packet.h>

typedef struct _CommonParameters CommonParameters;

/* Operation slots, filled by the plug-in. */
typedef gboolean (*CommonReaderSetupFunc)(const gchar *options, CommonParameters *reader,
                                          GError **error);
typedef void (*CommonReaderFunc)(CommonParameters *reader);
typedef gboolean (*CommonReaderKeyFrameFunc)(CommonParameters *reader);
typedef guint32 (*CommonReaderSegmentStartFunc)(const AVPacket *packet);
typedef void (*CommonReaderSegmentConfigFunc)(CommonParameters *reader, guint64 duration_1,
                                              guint64 duration_2, guint64 duration_3,
                                              guint64 bytes_1, guint64 bytes_2, guint64 bytes_3);
typedef void (*CommonReaderUnusedFunc)(void);

/* Callbacks, filled by the framework. A packet handed to on_packet belongs to the
 * framework; NULL reports end of stream. */
typedef gboolean (*CommonReaderPacketFunc)(gpointer user_data, AVPacket *packet,
                                           gint32 stream_index);
typedef gboolean (*CommonReaderFramesLostFunc)(gpointer user_data, guint32 lost, guint32 sequence);

struct _CommonParameters {
  CommonReaderSetupFunc setup;
  CommonReaderUnusedFunc reserved; /* a slot this framework version defines no use for */
  CommonReaderFunc stop;
  CommonReaderFunc start;
  CommonReaderKeyFrameFunc request_key_frame;
  CommonReaderSegmentStartFunc get_segment_start;
  gpointer priv;
  CommonReaderFunc free;
  CommonReaderPacketFunc on_packet;
  CommonReaderFramesLostFunc on_frames_lost;
  gpointer user_data;
  guint32 host_state; /* the framework's own bookkeeping; plug-ins never touch it */
  gint32 stream_index;
  gint32 buffer_ms;
  gboolean prebuffering;
  gchar *log_prefix;
  GList *caps_list; /* of GHashTable *, text keys to g_malloc'ed values */
  CommonReaderSegmentConfigFunc set_segment_config;
};

/* The framework reads this record by offset, on 64-bit and 32-bit devices alike: eleven
 * pointers, four 32-bit fields, then three more pointers. */
#define COMMON_READER_P ((gsize)sizeof(gpointer))
G_STATIC_ASSERT(G_STRUCT_OFFSET(CommonParameters, setup) == 0);
G_STATIC_ASSERT(G_STRUCT_OFFSET(CommonParameters, reserved) == 1 * COMMON_READER_P);
G_STATIC_ASSERT(G_STRUCT_OFFSET(CommonParameters, stop) == 2 * COMMON_READER_P);
G_STATIC_ASSERT(G_STRUCT_OFFSET(CommonParameters, start) == 3 * COMMON_READER_P);
G_STATIC_ASSERT(G_STRUCT_OFFSET(CommonParameters, request_key_frame) == 4 * COMMON_READER_P);
G_STATIC_ASSERT(G_STRUCT_OFFSET(CommonParameters, get_segment_start) == 5 * COMMON_READER_P);
G_STATIC_ASSERT(G_STRUCT_OFFSET(CommonParameters, priv) == 6 * COMMON_READER_P);
G_STATIC_ASSERT(G_STRUCT_OFFSET(CommonParameters, free) == 7 * COMMON_READER_P);
G_STATIC_ASSERT(G_STRUCT_OFFSET(CommonParameters, on_packet) == 8 * COMMON_READER_P);
G_STATIC_ASSERT(G_STRUCT_OFFSET(CommonParameters, on_frames_lost) == 9 * COMMON_READER_P);
G_STATIC_ASSERT(G_STRUCT_OFFSET(CommonParameters, user_data) == 10 * COMMON_READER_P);
G_STATIC_ASSERT(G_STRUCT_OFFSET(CommonParameters, host_state) == 11 * COMMON_READER_P);
G_STATIC_ASSERT(G_STRUCT_OFFSET(CommonParameters, stream_index) == 11 * COMMON_READER_P + 4);
G_STATIC_ASSERT(G_STRUCT_OFFSET(CommonParameters, buffer_ms) == 11 * COMMON_READER_P + 8);
G_STATIC_ASSERT(G_STRUCT_OFFSET(CommonParameters, prebuffering) == 11 * COMMON_READER_P + 12);
G_STATIC_ASSERT(G_STRUCT_OFFSET(CommonParameters, log_prefix) == 11 * COMMON_READER_P + 16);
G_STATIC_ASSERT(G_STRUCT_OFFSET(CommonParameters, caps_list) == 12 * COMMON_READER_P + 16);
G_STATIC_ASSERT(G_STRUCT_OFFSET(CommonParameters, set_segment_config) == 13 * COMMON_READER_P + 16);
G_STATIC_ASSERT(sizeof(CommonParameters) == 14 * COMMON_READER_P + 16);
#undef COMMON_READER_P

/* Releases what the framework put into the record (log_prefix, caps_list and its tables)
 * and the record's memory (g_free). The last call a plug-in's free operation makes. */
void common_reader_free_common_parameters(CommonParameters *reader);

/* ---- Host side: loading and driving a plug-in ---------------------------------------- */

typedef struct _CommonReaderPlugin CommonReaderPlugin;

/* Loads a reader plug-in by path and resolves its entry point. */
CommonReaderPlugin *common_reader_plugin_open(const gchar *path, GError **error);
/* Unloads it; every record it created must have been freed. NULL allowed. */
void common_reader_plugin_close(CommonReaderPlugin *plugin);

typedef struct {
  CommonReaderPacketFunc on_packet;
  CommonReaderFramesLostFunc on_frames_lost; /* NULL: no report */
  gpointer user_data;
  gint32 stream_index;
  gint32 buffer_ms; /* pre-buffer time; with prebuffering the stream waits for start */
  gboolean prebuffering;
  const gchar *log_prefix; /* copied; NULL for none */
} CommonReaderConfig;

/* A new record from the plug-in's entry point, with the framework's fields filled from
 * config and an empty caps list. Released with common_reader_free(). */
CommonParameters *common_reader_create(CommonReaderPlugin *plugin,
                                       const CommonReaderConfig *config);
/* Calls the record's setup slot; a record is set up once. */
gboolean common_reader_setup(CommonParameters *reader, const gchar *options, GError **error);
/* The first caps table of the record, NULL before setup. Borrowed. */
GHashTable *common_reader_get_caps(CommonParameters *reader);
/* Calls the record's free slot, which releases the record. NULL allowed. */
void common_reader_free(CommonParameters *reader);

G_END_DECLS

#endif /* COMMON_READER_H */
