// reader.h: the plug-in's record and the functions its parts share.
//
// The record begins with the framework's CommonParameters and goes on with the stream
// state of the plug-in. Everything here runs on the thread that iterates the default main
// context, except where a function says otherwise.
#ifndef RYX_READER_RYX_READER_READER_H
#define RYX_READER_RYX_READER_READER_H

#include <common-reader.h>
#include <gemla.h>
#include <glib.h>
#include <ryx.h>

#include "ryx-reader.h"

namespace ryx_reader {
class CodecConfig;
}

G_BEGIN_DECLS

struct _RyxReader {
  CommonParameters common;

  RyxStream *stream;             // the running stream; owned
  RyxMap *settings;              // requested settings; kept across restarts, released by free
  RyxMap *stream_settings;       // effective settings of the running stream; owned
  RyxMap *stream_info;           // info of the running stream; owned
  GSource *buffer_source;        // watches the stream's buffer fd; owned
  gpointer fd;                   // tag of the buffer fd in buffer_source; set exactly with it
  GSource *event_source;         // watches the stream's event fd; owned
  gpointer event_fd;             // tag of the event fd in event_source; set exactly with it
  gboolean caps_done;            // the current stream's first frame has completed the caps
  guint32 last_buffering_event;  // last buffering state that was logged
  AVPacket *pending_packet;      // held back until the next packet gives its duration
  gint64 last_pts;               // largest pts of the current stream; INT64_MIN for none
  gboolean have_sequence;        // last_sequence holds a frame's sequence number
  guint32 last_sequence;         // sequence number of the last frame taken
  Gemla *allocator;              // frame memory; NULL means av_malloc

  // Deferred stops and key-frame requests that have not run yet, so that free can remove
  // them instead of leaving them to run on freed memory. Guarded by deferred_lock, since
  // they are added from any thread.
  GMutex deferred_lock;
  GArray *deferred_ids;  // of guint source ids

  // start and set_segment_config come from any thread and use the stream there, while a
  // restart or a stop on the main context releases it and puts another in its place. All
  // of them hold stream_lock meanwhile, which also orders start's write of prebuffering
  // against the restart that reads it. The main context's own reads of stream need no
  // lock: after setup nothing else replaces the stream.
  GMutex stream_lock;

  // The codec configuration record that the framework has, and the one that rides with
  // the held packet; a frame that brings other parameter sets gives its own record with
  // its packet. Owned; kept across restarts.
  ryx_reader::CodecConfig *codec_config;

  // The buffer source may recurse, so that GLib does not take its fd out of the poll and
  // put it back around every dispatch (two wakeups of the context per frame). Instead a
  // dispatch that finds its own source already dispatching (a callback of the first one
  // iterates the main context) takes the fd out of the poll until the first one returns:
  // fd is then NULL while buffer_source is set. dispatching is the buffer source whose
  // dispatch runs, NULL for none; buffer_fd_number is the fd that fd watches.
  GSource *dispatching;
  gint buffer_fd_number;
};

// The framework's log prefix, never NULL.
const gchar *ryx_reader_log_prefix(const RyxReader *ryx_reader);

// Every message of the plug-in: default domain, framework prefix first.
#define RYX_READER_LOG(reader, level, format, ...) \
  g_log(NULL, level, "%s%s" format, "", ryx_reader_log_prefix(reader), ##__VA_ARGS__)

// Stream setup and recovery.
gboolean ryx_reader_setup(const gchar *options, CommonParameters *common, GError **error);
gboolean ryx_reader_setup_stream(RyxReader *ryx_reader, GError **error);
void ryx_reader_teardown_stream(RyxReader *ryx_reader);
gboolean ryx_reader_handle_error(RyxReader *ryx_reader, GError **error, const gchar *where);

// Main-loop dispatch of the two stream sources.
gboolean ryx_reader_fetch_buffers_dispatch(GSource *source, GSourceFunc callback,
                                           gpointer user_data);
gboolean ryx_reader_handle_ryx_events(GSource *source, GSourceFunc callback, gpointer user_data);
// Takes the buffer fd out of the poll, or puts it back (see dispatching above).
void ryx_reader_unwatch_buffer_fd(RyxReader *ryx_reader);
void ryx_reader_watch_buffer_fd(RyxReader *ryx_reader);

// Control operations. The framework may call these from any thread:
// - stop: at once on a thread that owns the default main context, otherwise deferred to it
//   (a zero-delay timeout at G_PRIORITY_HIGH);
// - request_key_frame: always deferred the same way;
// - start and set_segment_config: at once, on the caller's thread, under stream_lock, so
//   that a restart or stop on the main context cannot free the stream meanwhile.
// get_segment_start reads only its packet.
void ryx_reader_start(CommonParameters *common);
void ryx_reader_stop(CommonParameters *common);
gboolean ryx_reader_deferred_stop(gpointer user_data);
gboolean ryx_reader_request_key_frame(CommonParameters *common);
gboolean ryx_reader_deferred_key_frame(gpointer user_data);
void ryx_reader_set_segment_config(CommonParameters *common, guint64 duration_1, guint64 duration_2,
                                   guint64 duration_3, guint64 bytes_1, guint64 bytes_2,
                                   guint64 bytes_3);
guint32 ryx_reader_get_segment_start(const AVPacket *packet);
// Removes the deferred calls that have not run yet (free uses it).
void ryx_reader_cancel_deferred(RyxReader *ryx_reader);

G_END_DECLS

#endif  // RYX_READER_RYX_READER_READER_H
