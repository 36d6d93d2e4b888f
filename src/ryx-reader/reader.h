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
  // restart or a stop on the main context releases it and puts another in its place.
  // stream_lock guards the stream field (written on the main context, or by setup and
  // free; read elsewhere under it), prebuffering once setup is done, and the segment
  // limits waiting for the next stream. It is held only to read or write these: never
  // across a call into the service, the framework or the log, which may take their time
  // or call back. A framework thread takes a reference to the stream under it and makes
  // its service call outside; a restart builds the new stream outside it and puts it in
  // place under it.
  GMutex stream_lock;
  // Segment limits that set_segment_config asked for since the last stream was created:
  // written into settings on the main context before the next stream is, since the map
  // is not for two threads at once. limits_unsent: they came while a restart had no stream
  // in place, and the restart's new stream gets them once it is. restarting: a restart is
  // between its teardown and its new stream. Guarded by stream_lock.
  gboolean limits_pending;
  gboolean limits_unsent;
  guint32 limits_duration[3];
  guint32 limits_bytes[3];
  gboolean restarting;
  // settings holds "buffer_us": every stream is created buffering and waits for start.
  // Written by setup, read-only afterwards.
  gboolean created_buffering;

  // The codec configuration record that the framework has, and the one that rides with
  // the held packet; a frame that brings other parameter sets gives its own record with
  // its packet. Owned; kept across restarts.
  ryx_reader::CodecConfig *codec_config;

  // The buffer source may recurse, so that GLib does not take its fd out of the poll and
  // put it back around every dispatch (two wakeups of the context per frame). Instead a
  // dispatch that finds its own source already dispatching (a callback of the first one
  // iterates the main context) parks the fd until the first one returns: it stays in the
  // source, and fd keeps its tag, but with no condition to watch. Only a hang-up or error
  // of the fd, which poll reports whatever is watched, takes the fd out of the poll (fd
  // NULL) until that dispatch returns, since the nested loop would spin on it.
  // dispatching is the buffer source whose dispatch runs, NULL for none;
  // buffer_fd_parked says the fd is parked; buffer_fd_number is the fd that fd watches.
  GSource *dispatching;
  gboolean buffer_fd_parked;
  gint buffer_fd_number;

  // The end-of-stream report of a stop under way, on the main context: a stop from within
  // it reports nothing again. NULL for none.
  struct RyxStopReport *stop_report;
};

// A stop's report of end of stream, on the stack of the stop that makes it; free marks it
// when the framework frees the record from within the report.
struct RyxStopReport {
  bool record_freed = false;
};

// The framework's log prefix, never NULL.
const gchar *ryx_reader_log_prefix(const RyxReader *ryx_reader);

// Every message of the plug-in: default domain, framework prefix first.
#define RYX_READER_LOG(reader, level, format, ...) \
  g_log(NULL, level, "%s%s" format, "", ryx_reader_log_prefix(reader), ##__VA_ARGS__)

// Stream setup and recovery.
gboolean ryx_reader_setup(const gchar *options, CommonParameters *common, GError **error);
gboolean ryx_reader_setup_stream(RyxReader *ryx_reader, GError **error);
// ryx_reader_setup_stream, telling also whether the new stream is to be played at once: it
// was created buffering and start has come.
gboolean ryx_reader_build_stream(RyxReader *ryx_reader, gboolean *play, GError **error);
void ryx_reader_teardown_stream(RyxReader *ryx_reader);
gboolean ryx_reader_handle_error(RyxReader *ryx_reader, GError **error, const gchar *where);

// Main-loop dispatch of the two stream sources.
//
// For framework authors, what a callback (on_packet, on_frames_lost) sees when it
// iterates the default main context itself, within the dispatch that called it: the
// buffer source delivers nothing until that dispatch returns. A nested iteration may
// dispatch it once, finding the fd readable or hung up; that nested dispatch only parks
// the fd (takes a hang-up out of the poll), with no packet and no callback, and the
// iteration returns TRUE. Further nested iterations do not see the buffer fd at all: a
// non-blocking one returns FALSE when nothing else is ready, a blocking one waits for
// the other sources. The event source and deferred calls run as usual meanwhile, a stop
// among them. A hang-up is reported once the callback has returned.
gboolean ryx_reader_fetch_buffers_dispatch(GSource *source, GSourceFunc callback,
                                           gpointer user_data);
gboolean ryx_reader_handle_ryx_events(GSource *source, GSourceFunc callback, gpointer user_data);
// Parks the buffer fd, takes it out of the poll after a hang-up, or watches it again (see
// dispatching above).
void ryx_reader_unwatch_buffer_fd(RyxReader *ryx_reader);
void ryx_reader_drop_buffer_fd(RyxReader *ryx_reader);
void ryx_reader_watch_buffer_fd(RyxReader *ryx_reader);
// Writes the segment limits that wait for the next stream into settings; on the main
// context (or in setup), before a stream is created.
void ryx_reader_take_segment_limits(RyxReader *ryx_reader);
// Sends the running stream the segment limits that came while a restart had none in
// place; on the main context.
void ryx_reader_send_unsent_limits(RyxReader *ryx_reader);
// The service keeps four values per segment limit; the fourth is always 0.
void ryx_reader_set_limits(RyxMap *map, const guint32 duration[3], const guint32 bytes[3]);

// Control operations. The framework may call these from any thread:
// - stop: at once on a thread that owns the default main context, otherwise deferred to it
//   (a zero-delay timeout at G_PRIORITY_HIGH). A stop made from within the end-of-stream
//   report of a stop (its on_packet(NULL)) tears down what is left but reports nothing
//   again, so that a framework that stops there does not recurse without end;
// - request_key_frame: always deferred the same way;
// - start and set_segment_config: at once, on the caller's thread. Each holds a reference
//   to the stream it was called for while the service takes its time, so that a restart
//   or stop on the main context neither waits for it nor frees the stream meanwhile; what
//   the call gives for a stream that a restart has replaced meanwhile is not reported
//   (start), or the limits go to the new stream too (set_segment_config).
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
