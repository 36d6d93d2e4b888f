/* ryx-sim.h: control interface of the in-process video service stand-in.
 *
 * Not part of the device's client library and never used by the plug-in. Tests and the
 * capture tool use it to configure the simulated device (capabilities, channels and their
 * resolutions, the frame source behind new streams, pool size), to feed streams (frames,
 * errors, events, hang-ups), to inject failures into client calls, and to read back what
 * the client did. Everything here is thread-safe: live and file sources feed streams from
 * their own threads.
 */
#ifndef RYX_SIM_H
#define RYX_SIM_H

#include "ryx.h"

G_BEGIN_DECLS

/* The library builds with hidden visibility; what this header declares is its interface. */
#pragma GCC visibility push(default)

/* ---- Device configuration ---------------------------------------------------------- */

/* Back to the default device: capabilities "stream.h264", "stream.h265", "stream.jpeg",
 * "stream.av1" all TRUE; channels 0 (overview) and 1 with the default resolution list
 * (1920x1080 first, default size 1920x1080); pool size 8; maximum chunk size 65536;
 * the scripted source; no injected failures; empty call records. Streams still alive
 * keep working. */
void ryx_sim_reset(void);

/* Sets a boolean in the capability map that ryx_system_get_caps returns. */
void ryx_sim_set_capability(const gchar *key, gboolean value);

/* Adds or replaces a channel. resolutions lists what the channel supports, best first;
 * default_size is what a stream without "width"/"height" gets. */
void ryx_sim_add_channel(guint32 number, const RyxResolution *resolutions, gsize n_resolutions,
                         RyxResolution default_size);
/* Removes a channel, so that ryx_channel_get fails with RYX_ERROR_NOT_FOUND. */
void ryx_sim_remove_channel(guint32 number);
/* Replaces a channel's resolution list; n 0 makes ryx_channel_get_resolutions return a
 * list with a count of 0. */
void ryx_sim_set_resolutions(guint32 number, const RyxResolution *resolutions, gsize n);

/* Buffers in the pool of streams created from now on (default 8, at least 1). */
void ryx_sim_set_pool_size(guint n);
/* Largest chunk that the access-unit helper and the sources make (default 65536). */
void ryx_sim_set_max_chunk_size(gsize size);

/* ---- Frame sources ----------------------------------------------------------------- */

/* A producer of frames behind a stream. The stand-in calls start from ryx_stream_start
 * with the stream and its effective settings and info maps, which start may complete
 * ("format", "framerate", "width", "height") before the client reads them. start returns
 * the source's state, or NULL with error set (ryx_stream_start then fails with it).
 * force_key_frame and play may be NULL; stop is called once, when the stream ends (last
 * reference dropped), and must not return before the source stopped calling into the
 * stream. */
typedef struct {
  gpointer (*start)(RyxStream *stream, RyxMap *settings, RyxMap *info, gpointer config,
                    GError **error);
  void (*force_key_frame)(gpointer state);
  void (*play)(gpointer state);
  void (*stop)(gpointer state);
} RyxSimSourceClass;

/* The source of streams started from now on, with a configuration handed to its start.
 * A source must not hold a reference to its stream (stop runs when the last one goes).
 * NULL selects the scripted source, which produces nothing by itself. config stays owned
 * by the caller and must outlive those streams. */
void ryx_sim_set_source(const RyxSimSourceClass *source, gpointer config);

/* ---- Feeding a stream -------------------------------------------------------------- */

/* The most recently created stream that is still alive, borrowed; NULL when none. */
RyxStream *ryx_sim_last_stream(void);

/* Queues a frame (transfer full). A frame without a sequence number set gets the next
 * one; a frame with one sets where the numbering goes on. When queued and held frames
 * fill the pool the frame is dropped and its sequence number skipped; the result says
 * whether it was queued; the frames a pre-buffer hands over at play do not count. After a
 * hang-up frames are discarded. While the stream pre-buffers, the pool does not limit it:
 * the pre-buffer keeps the newest frames that cover "buffer_us" starting at a key frame
 * (at most 1024 frames), and reports
 * RYX_EVENT_BUFFERING_OK once it covers that time, RYX_EVENT_BUFFERING_LIMITED when it
 * had to drop below it, and RYX_EVENT_BUFFERING_ADJUSTED at creation when "buffer_us"
 * exceeded the service's 60 s. */
gboolean ryx_sim_stream_push_frame(RyxStream *stream, RyxFrame *frame);
/* The next ryx_stream_get_buffer, in queue order, fails with this code and message.
 * Errors are not held back by pre-buffering. */
void ryx_sim_stream_push_error(RyxStream *stream, gint code, const gchar *message);
/* Queues an event map with "event" = code on the event fd. */
void ryx_sim_stream_push_event(RyxStream *stream, guint32 code);
/* The service ends the stream: each fd hangs up once its queue is drained (a
 * pre-buffered stream's frames only drain after play), and ryx_stream_get_buffer and
 * ryx_stream_get_event then fail with RYX_ERROR_CLOSED. */
void ryx_sim_stream_hang_up(RyxStream *stream);
/* Calls notify(data) each time the client takes a frame of the stream or hands one of its
 * buffers back (or drops it), on the client's thread, once the counts below show it and
 * with no lock of the stream held: a source that waits for the client wakes on it instead
 * of looking again and again. One watch per stream; notify NULL removes it. Once the call
 * returns, the watch it replaced runs no more. notify must not call this function. The
 * watch is removed when the stream's last reference goes, before its source stops. */
void ryx_sim_stream_set_client_watch(RyxStream *stream, void (*notify)(gpointer data),
                                     gpointer data);
/* Frames that pushes can add before the pool is full, counting every frame queued (a
 * pre-buffer's too) and every buffer held: the client can only make it larger, so a push
 * made while it is above 0 is never dropped for want of room. */
guint ryx_sim_stream_pool_room(RyxStream *stream);
/* Buffers the client holds and has not handed back. */
guint ryx_sim_stream_buffers_held(RyxStream *stream);
/* Frames queued and not yet taken. */
guint ryx_sim_stream_frames_queued(RyxStream *stream);
/* Frames dropped because the pool was exhausted. */
guint ryx_sim_stream_frames_dropped(RyxStream *stream);
/* Whether the stream holds frames back until ryx_stream_play ("buffer_us" set and no
 * play yet). */
gboolean ryx_sim_stream_is_buffering(RyxStream *stream);
/* Streams alive (not finalized), for leak checks. */
guint ryx_sim_streams_alive(void);

/* ---- Building frames --------------------------------------------------------------- */

/* An empty frame of the given type; chunks are added with ryx_sim_frame_add_chunk. The
 * frame size is the sum of its chunks unless overridden. */
RyxFrame *ryx_sim_frame_new(RyxFrameType type);
/* Appends a chunk holding a copy of data; data NULL with size > 0 makes a chunk that
 * reports a size and no data. */
void ryx_sim_frame_add_chunk(RyxFrame *frame, const guint8 *data, gsize size);
void ryx_sim_frame_set_header_size(RyxFrame *frame, guint32 header_size);
void ryx_sim_frame_set_sequence_nbr(RyxFrame *frame, guint32 sequence_nbr);
void ryx_sim_frame_set_timestamps(RyxFrame *frame, gint64 timestamp, gint64 custom_timestamp);
void ryx_sim_frame_set_segment_start(RyxFrame *frame, guint32 mark);
/* Sets the extra-info boolean "empty". */
void ryx_sim_frame_set_empty(RyxFrame *frame, gboolean empty);
/* Reports this size from ryx_frame_get_size instead of the sum of the chunks. */
void ryx_sim_frame_set_size(RyxFrame *frame, guint64 size);
/* The take with this index (0 for the first chunk) sets an error with code and message.
 * With mark TRUE it returns a chunk with status RYX_CHUNK_STATUS_FAILED; with mark FALSE
 * it returns the chunk as usual, with the error set anyway. */
void ryx_sim_frame_fail_take(RyxFrame *frame, guint index, gint code, const gchar *message,
                             gboolean mark);
/* Chunks taken so far (the end chunk included), for tests. */
guint ryx_sim_frame_takes(RyxFrame *frame);

/* A frame as the service delivers one Annex-B access unit (H.264 or H.265: the header
 * region holds the parameter sets and SEI units before the first coded unit, one chunk
 * per NAL unit with a 4-byte start code, continuation chunks above max_chunk_size; the
 * frame type from the unit types), or one whole AV1 temporal unit or JPEG picture as
 * chunks of at most max_chunk_size (0 means the configured maximum). Timestamps and
 * sequence number are left for the caller. NULL with error set when the unit cannot be
 * parsed. */
RyxFrame *ryx_sim_frame_new_from_access_unit(RyxFormat format, const guint8 *data, gsize size,
                                             gsize max_chunk_size, GError **error);

/* ---- Failure injection ------------------------------------------------------------- */

/* The client call named (for example "ryx_stream_new", "ryx_stream_start",
 * "ryx_stream_get_settings", "ryx_stream_get_info", "ryx_stream_get_fd",
 * "ryx_stream_get_event_fd", "ryx_stream_play", "ryx_stream_set_settings",
 * "ryx_stream_force_key_frame", "ryx_system_new", "ryx_system_get_caps",
 * "ryx_channel_get", "ryx_channel_get_resolutions", "ryx_stream_buffer_unref",
 * "ryx_stream_get_buffer", "ryx_stream_get_event": every client call with a GError) fails
 * with code and message: the next call only, or every call until cleared. Failures for
 * one call queue up in the order given. A failed ryx_stream_buffer_unref leaves the
 * buffer with the caller. Calls are recorded below even when they fail. */
void ryx_sim_fail_call(const gchar *call, gint code, const gchar *message, gboolean every_time);
void ryx_sim_clear_failures(void);

/* The next call of that name (as for ryx_sim_fail_call) takes its time, as a busy service's
 * may: it waits, on the caller's thread, until ryx_sim_release_call; later calls do not.
 * ryx_sim_calls_held tells how many calls of the name wait now. For tests of what waits
 * for a slow service call. ryx_sim_reset releases every call. */
void ryx_sim_hold_next_call(const gchar *call);
void ryx_sim_release_call(const gchar *call);
guint ryx_sim_calls_held(const gchar *call);

/* ---- What the client did ----------------------------------------------------------- */

/* Copies of the settings maps given to each ryx_stream_new since the last reset, oldest
 * first; borrowed array of RyxMap. */
GPtrArray *ryx_sim_stream_new_calls(void);
/* Copies of the maps given to each ryx_stream_set_settings; borrowed array of RyxMap. */
GPtrArray *ryx_sim_set_settings_calls(void);
guint ryx_sim_play_calls(void);
guint ryx_sim_force_key_frame_calls(void);

/* ---- Built-in sources -------------------------------------------------------------- */

/* Defined by libryx-sources (platform/ryx-sources), which a program that uses them links
 * besides this library: they need FFmpeg, the client library does not. */

/* The live camera: a moving test picture encoded in real time. */
typedef struct {
  gboolean fast;      /* produce frames as fast as the encoder goes, not in real time,
                       * waiting for a free buffer instead of dropping frames */
  guint64 max_frames; /* hang up after this many frames; 0 for no limit */
  /* Filled by the source, not read: the pictures that have looked for a key-frame request
   * so far. A request makes the next of them a key frame; it may come out of the encoder
   * some frames later (SVT-AV1 works ahead on its own threads). Read it with
   * __atomic_load_n; the configuration must outlive the stream for it. Streams started
   * with one configuration all write their own count here: give each stream its own
   * configuration to read it. */
  guint64 pictures;
} RyxSimLiveConfig;
const RyxSimSourceClass *ryx_sim_live_source(void);

/* Replays an encoded file (Annex-B H.264/H.265, AV1 IVF/OBU/Annex B, MJPEG, or these in a
 * container FFmpeg demuxes: MP4, Matroska, MPEG-TS, AVI...), each unit in the form the
 * service delivers (AV1: 12 00 first, the sequence header next, every OBU sized in the
 * fewest bytes; H.264/H.265: Annex B, an end of sequence in the unit it closes). Frames
 * come in decode order, each stamped with its presentation time. The stream is hung up
 * once the client has taken and handed back every frame. */
typedef struct {
  const gchar *path;  /* "-" for standard input; a pipe (that or a FIFO) cannot loop */
  gboolean loop;      /* start again at the end instead of hanging up */
  gboolean fast;      /* as fast as the client takes frames, not in real time */
  gdouble framerate;  /* frames per second when the file does not say; 0 for 25 */
  guint64 max_frames; /* hang up after this many frames (loops included); 0 for no limit */
  /* Without loop: after the file's last unit deliver its first unit once more, then end as
   * at the end of the file. A client that holds each frame back until the next one comes
   * gets the file's last frame out that way without knowing how long the file is. */
  gboolean repeat_first;
  /* Filled by the source, not read: the file's units as its demuxer splits it (a unit
   * cut short counted), set before the stream is hung up once the replay has reached the
   * end of the file or failed in its first pass (the units a failure left unread counted
   * too); 0 until then. Read it with __atomic_load_n (the replay runs on its own thread);
   * the configuration must outlive the stream for it. */
  guint64 units;
} RyxSimFileConfig;
const RyxSimSourceClass *ryx_sim_file_source(void);

#pragma GCC visibility pop

G_END_DECLS

#endif /* RYX_SIM_H */
