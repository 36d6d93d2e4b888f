/* ryx-reader.h: the public interface of libryx-reader.
 *
 * The reader plug-in's entry point, and the building blocks it exports for the device's
 * other readers and tools: option parsing into a settings map, settings text, the quad
 * channel, and the conversion of video-service frames into FFmpeg packets with their
 * codec configuration records and caps.
 */
#ifndef RYX_READER_H
#define RYX_READER_H

#include <glib.h>
/* FFmpeg's headers declare no linkage of their own. */
#ifdef __cplusplus
extern "C" {
#endif
#include <libavcodec/packet.h>
#include <libavutil/buffer.h>
#ifdef __cplusplus
}
#endif

#include <gemla.h>
#include <ryx.h>

#include "ryx-reader-version.h"

/**
 * @file ryx-reader.h
 * @brief The reader plug-in's entry point and the functions it exports.
 *
 * `libryx-reader.so.0` is a reader plug-in of the device's common reader framework: the
 * framework loads it, calls reader_create_parameters() and drives the record it returns
 * (#RyxReader). Besides that entry point the library exports nine building blocks:
 *
 * - option parsing into a video-service settings map: util_parse_options();
 * - settings text for logs: util_map_to_str();
 * - the quad channel: quad_config_setup(), quad_config_get_quad_channel();
 * - frame conversion: util_ryx2av_create_buffer(), util_ryx2av_create_packet(),
 *   util_ryx2av_set_caps(), util_ryx2av_codec_data_parse(),
 *   util_ryx2av_codec_data_parse_av1().
 *
 * Build against an installed tree with `pkg-config --cflags --libs ryx-reader`. It gives
 * the include path of this header and of the headers it includes (GLib, libavcodec,
 * libavutil, and the video service's `ryx.h` and the allocator's `gemla.h`), and a run
 * path to the library's folder, so that a program finds it without a library path.
 *
 * @section conventions Conventions
 *
 * - **Errors** are reported in the GLib manner: a function that can fail takes a
 *   `GError **error` last, which must hold NULL on entry, and sets it when it fails.
 *   Each function says whether @p error may be NULL, and which domains and codes it sets.
 *   The frame conversion functions use the domain #UTIL_RYX2AV_ERROR_DOMAIN with the
 *   codes of #UtilRyx2AvError; errors of the video service, the option parser and GLib
 *   pass through unchanged in their own domains.
 * - **Argument checks**: a function called with an argument that it documents as
 *   required (a NULL pointer, an error location that already holds an error) logs GLib's
 *   critical warning, naming the function and the failed expression in C (`data != NULL`),
 *   and returns its failure value without setting @p error.
 * - **Ownership** is said at each function: what the caller gets, how it is released,
 *   and what stays the caller's. Video-service objects are GObjects (`g_object_unref`);
 *   strings, records and caps values are released with `g_free`; packets with
 *   `av_packet_free`; buffers with `av_buffer_unref`.
 * - **Timestamps** are microseconds. A packet's `pts` and `dts` are the frame's timestamp
 *   on the stream's monotonic clock (a time base of 1/1000000, `AV_TIME_BASE_Q`); its
 *   `pos` field carries the frame's wall-clock time in microseconds instead of a byte
 *   position.
 *
 * @section threads Threads
 *
 * - util_ryx2av_codec_data_parse(), util_ryx2av_codec_data_parse_av1(): any thread, also
 *   several at the same time on different data.
 * - util_ryx2av_create_buffer(), util_ryx2av_create_packet(), util_ryx2av_set_caps(),
 *   util_parse_options(), util_map_to_str(): any thread, as long as the frame, caps table
 *   or map they are given is not used by another thread during the call. An allocator
 *   may be shared.
 * - quad_config_setup(), quad_config_get_quad_channel(): any thread; the quad channel is
 *   one atomic value of the process.
 * - reader_create_parameters(): any thread.
 *
 * The operations of a record (#RyxReader):
 * - `setup`: once, on the thread that iterates the default main context, or before any
 *   thread iterates it. From then on the record's work runs on that context.
 * - `start` and `set_segment_config`: any thread, between `setup` and `free`. They act at
 *   once, under a lock that keeps the main context from replacing the stream meanwhile.
 * - `stop`: any thread. On a thread that owns the default main context it acts at once;
 *   from any other it is deferred to that context (a zero-delay timeout at
 *   `G_PRIORITY_HIGH`, ahead of the stream's sources) and returns at once.
 * - `request_key_frame`: any thread; always deferred to the default main context in the
 *   same way. The request goes to the stream of the moment it runs.
 * - `get_segment_start`: any thread; it reads only its packet.
 * - `free`: on the thread that iterates the default main context, outside the record's
 *   callbacks; or on any thread while no thread iterates that context. It removes the
 *   deferred stops and key-frame requests that have not run yet.
 *
 * The record's callbacks `on_packet` and `on_frames_lost` are called on the thread that
 * iterates the default main context. Two calls of `on_packet` with NULL come on other
 * threads: the one of a `stop` made on a thread that owns the default main context, before
 * `stop` returns, and the one of a `start` whose play fails, on the thread of `start`.
 */

G_BEGIN_DECLS

#if defined(RYX_READER_COMPILATION) || defined(RYX_READER_DOXYGEN)
/**
 * @brief Marks the exported functions.
 *
 * Default visibility while the library itself is compiled (its other symbols are hidden);
 * empty for every user of this header.
 */
#define RYX_READER_API __attribute__((visibility("default")))
#else
#define RYX_READER_API
#endif

/**
 * @defgroup plugin Reader plug-in
 * @brief The record that the framework drives, and its entry point.
 * @{
 */

/**
 * @brief The record handed to the common reader framework by reader_create_parameters().
 *
 * The record begins with the framework's `CommonParameters` (`common-reader.h`): a
 * `RyxReader *` is a `CommonParameters *`, and the framework reaches the plug-in only
 * through those fields. The rest of the record is the plug-in's own and opaque.
 *
 * @par Operations, filled by the plug-in
 * - `gboolean setup(const gchar *options, CommonParameters *record, GError **error)`:
 *   parses @c options (NULL is taken as "") with util_parse_options(), requests and
 *   starts the stream, attaches its two sources to the default main context and appends
 *   the first caps table to `caps_list`. TRUE when the stream runs; FALSE with @c error
 *   set (required, holding NULL), and the record keeps what was made for `free`. Called
 *   once.
 * - `void start(CommonParameters *record)`: releases a stream created pre-buffering
 *   (below) and clears `prebuffering`; a stream that delivers already is left as it is.
 *   A failing play is logged and ends the stream (`on_packet` with NULL).
 * - `void stop(CommonParameters *record)`: tears the stream down and calls `on_packet`
 *   with NULL. Every stop reports the end again; after it, `start`, `request_key_frame`
 *   and `set_segment_config` find no stream and do nothing.
 * - `gboolean request_key_frame(CommonParameters *record)`: asks the encoder for a key
 *   frame. TRUE when the request was queued, also when there is no stream, which it then
 *   leaves alone.
 * - `void set_segment_config(CommonParameters *record, guint64 duration_1, guint64
 *   duration_2, guint64 duration_3, guint64 bytes_1, guint64 bytes_2, guint64 bytes_3)`:
 *   the segment limits (below), which a restarted stream keeps.
 * - `guint32 get_segment_start(const AVPacket *packet)`: the packet's segment-start mark
 *   (side data #RYX_READER_PKT_DATA_SEGMENT_START), 0 for a NULL packet or none.
 * - `void free(CommonParameters *record)`: releases everything, the record included.
 *
 * The slot between `setup` and `stop` stays NULL, and `priv` points to the record itself.
 * See @ref threads for the thread each may be called on.
 *
 * @par Fields the framework fills before setup
 * - `on_packet(user_data, packet, stream_index)`: required. Receives every packet, which
 *   then belongs to the framework (`av_packet_free`), and NULL for the end of the stream.
 *   End of the stream is reported when the service hangs up (again at each dispatch
 *   until `stop` or `free`), when an error ends the stream (below), when `start` cannot
 *   play, and by `stop`.
 * - `on_frames_lost(user_data, lost, sequence)`: optional (NULL for no report). Called
 *   with the number of frames missing in the service's sequence numbers, and the
 *   sequence number of the frame after the gap, before that frame's packet is made.
 * - `user_data`: the first argument of both callbacks.
 * - `stream_index`: put into every packet and passed to `on_packet`.
 * - `buffer_ms` and `prebuffering`: with `prebuffering` TRUE and `buffer_ms` above 0 the
 *   stream is created pre-buffering `buffer_ms` milliseconds and delivers nothing until
 *   `start`.
 * - `log_prefix`: put in front of every log message of the plug-in (NULL for none).
 * - `caps_list`: a `GList` of caps tables; `setup` appends one (below). The framework owns
 *   the list and its tables; the plug-in never frees them.
 *
 * @par Packets
 * Each packet is one frame of the service, made by util_ryx2av_create_buffer() and
 * util_ryx2av_create_packet() and reference-counted. Packets are held back by one, so that
 * each carries its `duration`: the next packet's pts less the largest pts before it (0
 * when the next pts is not larger). When a packet comes with an older dts than the held
 * one, the held one's dts becomes the new dts less 1000 (a millisecond), so that the dts
 * delivered keep increasing. The packet held when the stream is torn down (`stop`, `free`,
 * a restart) is dropped. When the stream's parameter sets (or AV1 sequence header) change,
 * the packet of the frame that brings them carries the new codec configuration record as
 * `AV_PKT_DATA_NEW_EXTRADATA` side data, as FFmpeg's decoders and muxers expect.
 *
 * @par Caps
 * `setup` appends a table made with `g_hash_table_new_full(g_str_hash, g_str_equal, g_free,
 * g_free)` holding "mediatype" ("video"), "width", "height", "frameratenum",
 * "framerateden" and "mimetype", from what the started stream reports. The first frame of
 * each stream completes that same table through util_ryx2av_set_caps(), which gives the
 * keys and the form of their values.
 *
 * @par Settings the record writes to the service
 * The settings map starts as util_parse_options() fills it. `setup` then adds
 * "socket.blocking" FALSE, "intent" 21, "timestamp.type" 1, "frame.chunks" TRUE and
 * "buffer.strategy" 4; "buffer_us" (unsigned 32-bit microseconds, `buffer_ms` × 1000,
 * at most 4294967295) when pre-buffering; and with a "resolution" option ("legacy" in
 * the map) "select" "legacy", "default_video" "PAL", and "width" and "height" of the first
 * size that the channel's resolution list gives for it. `set_segment_config` writes
 * "segment.duration" and "segment.bytes", each four unsigned 32-bit values (the three
 * arguments, each brought down to at most 4294967295, and 0), into that map and to the
 * running stream; without a stream it does nothing. Every restarted stream is created from
 * the same map.
 *
 * @par Errors
 * `setup` fails with the video service's error (`RYX_ERROR`, `ryx.h`), the error of
 * util_parse_options(), or one of the plug-in's own, in the domain "RyxReaderError"
 * (`g_quark_from_string("RyxReaderError")`): code 0 when a service call failed without an
 * error, code 1 when the channel has no resolution for the "resolution" option. While the
 * stream runs, a service error is handled by its code, whatever its domain: 13 (would
 * block) and 20 (interrupted) are passed over, 14 (no buffer space) is logged as a
 * warning; 6 to 10 and 15 to 19 restart the stream (a warning, then "ryx stream
 * restarted" at info level), and a restart that fails ends it; any other code ends the
 * stream. A frame that cannot be converted is dropped with a warning.
 *
 * @par Logging
 * Through `g_log` in the default domain, each message beginning with `log_prefix`:
 * failures as warnings, the settings line, restarts and changes of the buffering state
 * at info level.
 */
typedef struct _RyxReader RyxReader;

/**
 * @brief The plug-in's entry point: a new record with its operation slots filled.
 *
 * The framework calls it once per stream it wants, fills the fields it owns (see
 * #RyxReader) and calls `setup`. Any thread.
 *
 * @return A new record, never NULL (the process ends when memory runs out, as GLib's
 *         allocator does). It is released through its own `free` slot, which also
 *         releases what the framework put into it (`log_prefix`, `caps_list` and its
 *         tables) by `common_reader_free_common_parameters`.
 */
RYX_READER_API RyxReader *reader_create_parameters(void);

/** @} */

/**
 * @defgroup options Stream options
 * @brief Options strings into settings, the quad channel, settings text.
 * @{
 */

/**
 * @brief Fills a video-service settings map from a URL-style options string.
 *
 * The string is `key=value` pairs joined by `&` (a leading `?` allowed, percent-escapes
 * decoded), as the device's URL option parser reads it, for example
 * `videocodec=h265&fps=25&camera=2`. The parser types and checks each value; this
 * function maps the values onto settings keys:
 *
 * | Option | Settings key (type) | Value written |
 * |---|---|---|
 * | videocodec | "format" (uint32) | "h264" 0, "h265" 1, "av1" 10, "jpeg" 2 |
 * | camera | "channel" (uint32) | the number; "quad" or "all" (exactly): the quad channel |
 * | overview | "channel" (uint32) | 0 when true |
 * | color | "monochrome" (boolean) | the parser's value, unchanged (TRUE for `color=0`) |
 * | compression | "compression" (uint32) | the number, 0 to 100 |
 * | croppos | "crop.x", "crop.y" (uint32) | the two numbers (`10,20` or `10x20`) |
 * | cropsize | "crop.width", "crop.height" (uint32) | the two numbers |
 * | fps | "framerate" (uint32 or double) | uint32 N for `N` or `N/1`, else double N / D |
 * | mirror | "horizontal_flip" (boolean) | the value |
 * | overlays | "overlays" (string) | the text |
 * | palette | "ir.palette" (string) | the text |
 * | resolution | "legacy" (string) | the text: `1280x720`, or a name such as `4CIF` |
 * | rotation | "rotation" (uint32) | brought down to a quarter turn: 0, 90, 180, 270 |
 * | squarepixel | "SAR" (string) | "square" when true, "auto" when false |
 *
 * Without a "camera" option "channel" is 1. The record's `setup` resolves "legacy" with
 * the channel's resolution list.
 *
 * The options below configure the video encoders. They are applied only when "format" is
 * not 2 (JPEG) after the options above, and not at all when no "format" is set:
 *
 * | Option | Settings key (type) | Value written |
 * |---|---|---|
 * | h264profile | "h264.profile" (uint32) | "baseline" 0, "main" 1, "high" 2 |
 * | videobitratepriority | "rc.prio" (uint32) | "quality" 1, "framerate" 0, other 4294967295 |
 * | videomaxbitrate | "bitrate" (uint32) | the number × 1024 |
 * | videoabrtargetbitrate | "abr.target_bitrate" (uint32) | the number × 1024 |
 * | videoabrmaxbitrate | "bitrate" (uint32) | the number × 1024, replacing the above |
 * | videoabrretentiontime | "abr.retention_time" (uint32) | days × 86400: seconds |
 * | videobitratemode | "rc.mode" (uint32) | "abr" 3, "mbr" 2, "vbr" 1 (and "bitrate" 0) |
 * | videokeyframeinterval | "h264.gop_length", "h265.gop_length", "av1.gop_length" | the number |
 * | videoframeskipmode | "wex.skip_mode" (uint32) | "drop" 0, "empty" 1 |
 * | videolayers (AV1 only) | "layers" (boolean) | the value |
 * | videosigned (H.264, H.265, AV1) | "sign" (boolean) | the value |
 * | videowchromaqpmode | "wex.chroma_qp_mode" (uint32) | "off" 0, "on" 1 |
 * | videowfpsmode | "wex.fps_mode" (uint32) | "fixed" 0, "dynamic" 1 |
 * | videowgopmode | "wex.gop_mode" (uint32) | "fixed" 0, "dynamic" 1 |
 * | videowmaxgoplength | "wex.max_gop_length" (uint32) | the number |
 * | videowminfps | "wex.min_fps_num", "wex.min_fps_den" (uint32) | the fraction's two numbers |
 * | videowprofile | "wex.profile" (uint32) | "classic" 0, "storage" 1, "live" 2 (below) |
 * | videowstrength | "wex.strength" (uint32) | the number |
 *
 * videowminfps writes nothing when "wex.gop_mode" is 0 (fixed); "networkloadbalancing"
 * is another word for videowprofile's 2. Words are compared whole and ignoring ASCII case;
 * a word that the table does not list writes nothing (except for videobitratepriority).
 *
 * Before parsing, the capability map decides the media types that "videocodec" may
 * choose: its booleans "stream.jpeg", "stream.h265", "stream.av1" and "stream.h264" are
 * read in that order, and each one that is TRUE also writes its number to "format", so the
 * default is H.264 when supported, else AV1, else H.265, else JPEG. The quad channel is
 * read again first, from the key file `/etc/image-upload/image-upload.conf`
 * (quad_config_setup()). A string that only asks for no video (the parser's `video=0`) is
 * no error: the result is TRUE with "channel" 1 written and no option applied.
 *
 * Any thread; the settings map must not be used by another thread during the call.
 *
 * @param settings The settings map to fill (a `RyxMap` from `ryx_map_new`); required. It
 *        is filled in place and never cleared: a key written again is replaced, other
 *        keys stay.
 * @param options The options string; required ("" for none).
 * @param stream_profiles Named options strings that the option `streamprofile=NAME`
 *        applies first (profile name to options string, both text), or NULL for none.
 *        Borrowed for the call.
 * @param capabilities The device's capability map (`ryx_system_get_caps`); required.
 *        Only read.
 * @param error Receives the failure; may be NULL.
 * @return TRUE when the options were applied. FALSE with @p error set when they were
 *         rejected; the keys written until then stay in @p settings. The result is the
 *         same when @p error is NULL. Errors:
 *         - `URL_OPTION_PARSER_ERROR` (`url-option-parser.h`): code 1 for an unknown
 *           option or stream profile, code 2 for a value that is malformed or out of
 *           range (a "camera" number beyond 32 bits or negative, a "camera" word other
 *           than "quad" or "all" or one of them with no quad channel configured, a bit
 *           rate or retention time whose product above overflows 32 bits), an unsupported
 *           codec, an option not valid for the media type or given twice, code 4 for
 *           malformed syntax, code 0 when the parser itself fails;
 *         - `G_FILE_ERROR` or `G_KEY_FILE_ERROR` when the quad channel's key file exists
 *           but cannot be read (see quad_config_setup()).
 */
RYX_READER_API gboolean util_parse_options(RyxMap *settings, const gchar *options,
                                           GHashTable *stream_profiles, RyxMap *capabilities,
                                           GError **error);

/**
 * @brief A settings map as text, for logging.
 *
 * The map's `a{sv}` form (`ryx_map_to_variant`) printed by `g_variant_print` without type
 * annotations, for example `{'channel': <uint32 1>, 'format': <uint32 0>}`. The layout is
 * GLib's and not meant to be parsed. Any thread.
 *
 * @param map The map; required. Only read.
 * @return A new string, which the caller releases with `g_free`; NULL only when @p map is
 *         NULL.
 */
RYX_READER_API gchar *util_map_to_str(RyxMap *map);

/**
 * @brief Reads the quad channel from a key file.
 *
 * The quad channel is the channel that the camera option values "quad" and "all" select
 * (util_parse_options()): one signed 32-bit value of the process, -1 (none) until a key
 * file gives one. This reads the integer key "quad_channel" of the group "Common" and
 * stores it; other groups and keys are ignored, and a value of -1 means none again. The
 * value changes only when the key is read; a file or key that is missing later leaves the
 * last value read. util_parse_options() calls this with
 * `/etc/image-upload/image-upload.conf` each time. Any thread.
 *
 * @param file_name Path of the key file; required.
 * @param error Receives the failure; may be NULL (the outcome is the same).
 * @return TRUE when the channel was read, or when the file (`G_FILE_ERROR_NOENT`) or the
 *         key (`G_KEY_FILE_ERROR_KEY_NOT_FOUND`) is missing. FALSE with @p error set
 *         otherwise, the channel unchanged: `G_FILE_ERROR` when the file cannot be read,
 *         `G_KEY_FILE_ERROR` when it is no key file, has no group "Common"
 *         (`G_KEY_FILE_ERROR_GROUP_NOT_FOUND`) or the value is no integer
 *         (`G_KEY_FILE_ERROR_INVALID_VALUE`).
 */
RYX_READER_API gboolean quad_config_setup(const gchar *file_name, GError **error);

/**
 * @brief The quad channel that quad_config_setup() last read.
 *
 * Any thread.
 *
 * @return The channel number, or -1 when none is configured.
 */
RYX_READER_API gint32 quad_config_get_quad_channel(void);

/** @} */

/**
 * @defgroup conversion Frame conversion
 * @brief Video-service frames into FFmpeg buffers, packets, caps and codec records.
 *
 * The path of one frame: util_ryx2av_create_buffer() joins the frame's chunks into the
 * packet payload (and for a stream's first frame fills its caps table through
 * util_ryx2av_set_caps()), util_ryx2av_create_packet() wraps that buffer into a packet
 * with the frame's timestamps, key flag and segment-start mark. The codec configuration
 * record that the caps carry comes from util_ryx2av_codec_data_parse() (H.264, H.265) or
 * util_ryx2av_codec_data_parse_av1() (AV1).
 *
 * The frame types decide the codec, as the service numbers them (`RyxFrameType`,
 * `ryx.h`): 1 to 7 H.264 (4 and 5 intra frames), 8 to 15 H.265 (12 and 13 intra frames),
 * 16 JPEG, 22 to 24 AV1 (22 the key frame).
 * @{
 */

/**
 * @brief The error domain of the frame conversion functions, as text.
 *
 * The domain is `g_quark_from_string(UTIL_RYX2AV_ERROR_DOMAIN)`; compare errors with
 * `g_error_matches(error, g_quark_from_string(UTIL_RYX2AV_ERROR_DOMAIN), code)`.
 */
#define UTIL_RYX2AV_ERROR_DOMAIN "UtilRyx2AvError"

/** @brief Codes of the #UTIL_RYX2AV_ERROR_DOMAIN errors. */
typedef enum {
  /** Everything without a code of its own: an unsupported frame type, no memory, a frame
   * that breaks the service's limits on its layout, no sequence header in an AV1 key
   * frame, a parameter set too large for its record, a header that ends in a start code;
   * the message says which. */
  UTIL_RYX2AV_ERROR_FAILED = 0,
  /** The frame's first chunk is missing or could not be taken. */
  UTIL_RYX2AV_ERROR_MISSING_CHUNKS = 1,
  /** The first chunk of an H.264 or H.265 frame does not begin with 00 00 00 01. */
  UTIL_RYX2AV_ERROR_MISSING_SEPARATOR_FIRST_BLOCK = 2,
  /* 3 is not used. */
  /** An H.264 or H.265 header with fewer than 3 bytes, or without a coded picture unit
   * after its parameter sets. */
  UTIL_RYX2AV_ERROR_MISSING_SEPARATOR_HEADER = 4,
  /** A stream's first frame is not one that a decoder can start from (an H.264 or H.265
   * intra frame, an AV1 key frame or a JPEG picture); the message gives its type. */
  UTIL_RYX2AV_ERROR_NOT_I_FRAME = 5,
  /** No sequence parameter set before the first coded picture unit. */
  UTIL_RYX2AV_ERROR_MISSING_SPS = 6,
  /** No picture parameter set before the first coded picture unit. */
  UTIL_RYX2AV_ERROR_MISSING_PPS = 7,
  /** H.265: no video parameter set before the first coded picture unit. */
  UTIL_RYX2AV_ERROR_MISSING_VPS = 8,
  /** H.264: the first SPS keeps fewer than 4 bytes once its emulation prevention is
   * removed, too few for profile and level. */
  UTIL_RYX2AV_ERROR_SPS_TOO_SHORT = 9,
  /** H.265: the first VPS keeps fewer than 18 bytes once its emulation prevention is
   * removed, too few for its profile, tier and level. */
  UTIL_RYX2AV_ERROR_VPS_TOO_SHORT = 10,
} UtilRyx2AvError;

/**
 * @brief Packet side data type of the segment-start mark.
 *
 * A packet whose frame starts a segment carries side data of this type: 4 bytes, the
 * frame's non-zero mark as a `guint32` in the host's byte order. It is the framework's
 * number, not one of FFmpeg's types, so it lies outside `enum AVPacketSideDataType`;
 * read it in C:
 * @code
 * size_t size = 0;
 * const uint8_t *data = av_packet_get_side_data(
 *     packet, (enum AVPacketSideDataType)RYX_READER_PKT_DATA_SEGMENT_START, &size);
 * guint32 mark = 0;
 * if (data != NULL && size == sizeof mark) {
 *   memcpy(&mark, data, sizeof mark);
 * }
 * @endcode
 * In C++ the conversion of 82 to that enumeration is undefined behaviour (it lies outside
 * the values the enumeration can hold); make the call from a C file, or use the record's
 * `get_segment_start` slot, which returns the mark.
 */
#define RYX_READER_PKT_DATA_SEGMENT_START 82

/**
 * @brief Joins a frame's chunks into one buffer holding the packet payload.
 *
 * The payload by codec:
 * - H.264 and H.265: the NAL units of the frame, each behind its length as 4 bytes
 *   big-endian in place of its start code (the `lengthSizeMinusOne` 3 of the codec
 *   record). The frame's header region (the parameter sets and SEI units before the first
 *   coded unit, `ryx_frame_get_header_size` bytes) is left out, except its SEI units of
 *   user data unregistered (payload type 5) and recovery point (6), which come first in
 *   the same form; the parameter sets travel in the codec record instead.
 * - JPEG and AV1: the frame's bytes as they are.
 *
 * Every chunk of the frame is taken (`ryx_frame_take_chunk`), so a frame is converted
 * once. With @p caps, the caps table is filled from this frame as util_ryx2av_set_caps()
 * does, before the payload is assembled; a failure after that leaves what it wrote.
 *
 * Any thread; the frame and the caps table must not be used by another thread meanwhile.
 *
 * @param stream The frame's stream; not used, may be NULL.
 * @param frame The frame; required. It stays the caller's.
 * @param stream_settings The stream's settings (`ryx_stream_get_settings`); required
 *        with @p caps, otherwise not used.
 * @param stream_info The stream's info (`ryx_stream_get_info`); required with @p caps,
 *        otherwise not used.
 * @param allocator The allocator whose blocks hold the payload, or NULL for `av_malloc`.
 *        The block goes back to it (`gemla_free_av`) when the buffer's last reference
 *        goes; `gemla_free` may come first (the allocator lives on until its last block
 *        is back).
 * @param caps The caps table to fill, or NULL when no caps are wanted (every frame after
 *        a stream's first).
 * @param error Receives the failure; required, holding NULL.
 * @return A new buffer owned by the caller (`av_buffer_unref`, or hand it to
 *         util_ryx2av_create_packet()). Its `size` is the payload's; behind it lie
 *         `AV_INPUT_BUFFER_PADDING_SIZE` zero bytes, as FFmpeg's decoders need. NULL with
 *         @p error set on failure, nothing left allocated:
 *         - #UTIL_RYX2AV_ERROR_FAILED for a frame type of no codec above ("unsupported
 *           frame type"), no memory ("Out of memory"), or a frame that breaks the
 *           service's limits on its layout (larger than a packet can hold, chunks that
 *           add up to another size than the frame's, a header region larger than the
 *           first chunk, no coded unit behind the header, a chunk with a size and no
 *           data);
 *         - #UTIL_RYX2AV_ERROR_MISSING_CHUNKS, #UTIL_RYX2AV_ERROR_MISSING_SEPARATOR_FIRST_BLOCK;
 *         - with @p caps, the errors of util_ryx2av_set_caps();
 *         - the video service's error (`RYX_ERROR`) when taking a later chunk fails.
 */
RYX_READER_API AVBufferRef *util_ryx2av_create_buffer(RyxStream *stream, RyxFrame *frame,
                                                      RyxMap *stream_settings, RyxMap *stream_info,
                                                      Gemla *allocator, GHashTable *caps,
                                                      GError **error);

/**
 * @brief A new packet around a frame's payload, stamped with what the frame carries.
 *
 * | Packet field | Value |
 * |---|---|
 * | `buf`, `data`, `size` | @p av_buffer, its data and its size |
 * | `pts`, `dts` | the frame's timestamp (`ryx_frame_get_timestamp`), both the same |
 * | `pos` | the frame's wall-clock time (`ryx_frame_get_custom_timestamp`) |
 * | `flags` | `AV_PKT_FLAG_KEY` for the frame types 4, 5, 12, 13, 16 and 22 |
 * | `stream_index` | @p stream_index |
 * | `duration` | 0 |
 * | side data | #RYX_READER_PKT_DATA_SEGMENT_START, when the frame starts a segment |
 *
 * Timestamps are microseconds: `pts` and `dts` of the stream's monotonic clock (the
 * service's streams have no B-frames, so the two are equal), `pos` of wall-clock time.
 * The key frame types are the intra frames of H.264 and H.265, JPEG pictures and AV1 key
 * frames. The segment-start side data holds the frame's mark
 * (`ryx_frame_is_segment_start`) when it is not 0; when it cannot be allocated, the packet
 * goes without it. The duration is left to the caller, who knows the next frame's
 * timestamp. No codec record goes with the packet; the caps carry it. Any thread.
 *
 * @param frame The frame that @p av_buffer was made from; must not be NULL (the process
 *        aborts). Only read; it stays the caller's.
 * @param av_buffer The payload from util_ryx2av_create_buffer(); must not be NULL (the
 *        process aborts). On success the packet owns this reference.
 * @param stream_index The stream index to put into the packet.
 * @return A new packet owned by the caller, released with `av_packet_free`, which also
 *         releases the buffer. NULL when no packet could be allocated; @p av_buffer then
 *         stays the caller's.
 */
RYX_READER_API AVPacket *util_ryx2av_create_packet(RyxFrame *frame, AVBufferRef *av_buffer,
                                                   int stream_index);

/**
 * @brief The avcC or hvcC record of the parameter sets in an Annex-B header.
 *
 * Scans @p data for NAL units behind start codes (00 00 01, with or without a leading
 * zero byte) up to the first coded picture unit (H.264: types 1 and 5; H.265: types 1, 19
 * and 20), collecting the parameter sets: at most 7 of each kind, further ones are passed
 * over. From them it writes the decoder configuration record of ISO/IEC 14496-15:
 * - H.264, the AVCDecoderConfigurationRecord: version 1, profile, compatibility and level
 *   from the first SPS, `lengthSizeMinusOne` 3, then every SPS and every PPS with its
 *   16-bit size, with no extension fields after them;
 * - H.265, the HEVCDecoderConfigurationRecord: version 1, the 12 bytes of profile, tier
 *   and level of the first VPS, fixed values for the rest of the header (4:2:0, 8 bits,
 *   `lengthSizeMinusOne` 3), then three arrays: the VPSs, SPSs and PPSs.
 *
 * The units are copied as they are in the input, emulation prevention bytes included.
 * Any thread, also at the same time on different data.
 *
 * @param data The header bytes, for example a frame's first chunk; required. Only read.
 * @param size Number of bytes at @p data; must not be 0.
 * @param is_h264 TRUE for H.264, FALSE for H.265.
 * @param[out] codec_data_offset Required. Set to 0 once the arguments are checked; on
 *        success, where the first coded unit's start code begins when it has four bytes
 *        (one byte before its 00 00 01): the size of the frame's header region.
 * @param[out] codec_data_size Must not be NULL. The record's length in bytes on success;
 *        untouched on failure.
 * @param error Receives the failure; may be NULL.
 * @return The record, a new block that the caller releases with `g_free`. NULL with
 *         @p error set on failure, nothing left allocated:
 *         #UTIL_RYX2AV_ERROR_MISSING_SEPARATOR_HEADER, #UTIL_RYX2AV_ERROR_MISSING_VPS,
 *         #UTIL_RYX2AV_ERROR_MISSING_SPS, #UTIL_RYX2AV_ERROR_MISSING_PPS,
 *         #UTIL_RYX2AV_ERROR_SPS_TOO_SHORT, #UTIL_RYX2AV_ERROR_VPS_TOO_SHORT, or
 *         #UTIL_RYX2AV_ERROR_FAILED when the input ends in a start code ("reached end of
 *         the buffer"), a parameter set exceeds the 65535 bytes of its size field, or no
 *         memory is left.
 */
RYX_READER_API guint8 *util_ryx2av_codec_data_parse(const guint8 *data, gsize size,
                                                    gboolean is_h264, gsize *codec_data_offset,
                                                    gsize *codec_data_size, GError **error);

/**
 * @brief The sequence header OBU of an AV1 key frame, as its codec record.
 *
 * A key frame as the service delivers it begins with the 2-byte temporal delimiter OBU
 * (12 00), which is not examined, followed by the sequence header OBU. The record is that
 * OBU unchanged, from its header byte to the end of its payload; FFmpeg's AV1 decoders and
 * muxers take it as extradata. Any thread, also at the same time on different data.
 *
 * @param data The key frame's bytes, for example its first chunk; readable for @p size
 *        bytes. Only read.
 * @param size Number of bytes at @p data.
 * @param[out] codec_data_offset Must not be NULL. Set to 2 once the OBU is accepted.
 * @param[out] codec_data_size Must not be NULL. Set to the OBU's length once it is
 *        accepted.
 * @param error Receives the failure; may be NULL.
 * @return The record, a new block that the caller releases with `g_free`. NULL with
 *         @p error set on failure, #UTIL_RYX2AV_ERROR_FAILED: "Could not get codec data
 *         from AV1 frame" when @p size is 2 or less or no well-formed sequence header OBU
 *         lies wholly in the data at offset 2 (both out-parameters then untouched), or no
 *         memory for the record.
 */
RYX_READER_API guint8 *util_ryx2av_codec_data_parse_av1(const guint8 *data, gsize size,
                                                        gsize *codec_data_offset,
                                                        gsize *codec_data_size, GError **error);

/**
 * @brief Completes a caps table from a stream's first frame.
 *
 * Keys and values are text copies made with `g_malloc`, written with
 * `g_hash_table_replace` (a key already there is replaced, its old key and value freed),
 * except "extradata", which holds bytes:
 *
 * | Key | Value |
 * |---|---|
 * | "codec" | FFmpeg's codec name: "h264", "hevc", "av1" or "mjpeg" |
 * | "mimetype" | "video/x-h264", "video/x-h265", "video/x-av1" or "image/jpeg" |
 * | "extradata" | the codec configuration record: bytes, not text (below) |
 * | "extradatasize" | the record's length in bytes, in decimal; "0" for JPEG |
 * | "camera" | the stream's channel: the settings' "channel" (default 0) |
 * | "width", "height" | the picture size in pixels: the info's "width", "height" (default 0) |
 * | "frameratenum", "framerateden" | the frame rate as a fraction (below) |
 *
 * "extradata" is binary and may hold zero bytes: the avcC or hvcC record of
 * util_ryx2av_codec_data_parse(), or the AV1 sequence header of
 * util_ryx2av_codec_data_parse_av1(). Its length is in "extradatasize"; for JPEG, which
 * has no record, it is an empty string (one zero byte). The frame rate comes from the
 * settings' "framerate", read as a double and, when that gives 0, as an unsigned integer;
 * 29.97 gives 2997 and 100, no rate "0" and "1". Numbers are the decimal text of signed
 * 32-bit integers, so that unsigned values from 2^31 on appear negative. The record is
 * read as:
 * @code
 * const guint8 *record = g_hash_table_lookup(caps, "extradata");
 * gsize record_size = g_ascii_strtoull(g_hash_table_lookup(caps, "extradatasize"), NULL, 10);
 * @endcode
 *
 * The first frame's type decides the codec: H.264 and H.265 intra frames, AV1 key frames
 * and JPEG pictures open a stream's caps. For H.264 and H.265 the record must end where
 * the frame's header region does. Any thread; the table must not be used by another
 * thread meanwhile.
 *
 * @param frame The stream's first frame; required. Its type and header size are read.
 * @param first_chunk The frame's first chunk, already taken by the caller: its bytes hold
 *        the parameter sets or the sequence header. Required except for JPEG, where it is
 *        not read. Neither changed nor released.
 * @param stream_settings The stream's settings (`ryx_stream_get_settings`): "channel",
 *        "framerate". Required; only read.
 * @param stream_info The stream's info (`ryx_stream_get_info`): "width", "height".
 *        Required; only read.
 * @param caps The table to fill, made with `g_free` for its keys and values; required.
 *        It stays the caller's; on success the new keys and values belong to it.
 * @param error Receives the failure; may be NULL.
 * @return TRUE when the table was filled. FALSE with @p error set when it was not; the
 *         table is then unchanged and nothing is left allocated. Errors:
 *         #UTIL_RYX2AV_ERROR_NOT_I_FRAME for a frame that no decoder can start from;
 *         the errors of the record's parser; #UTIL_RYX2AV_ERROR_FAILED for a first chunk
 *         without bytes or a record that does not end at the frame's header size.
 */
RYX_READER_API gboolean util_ryx2av_set_caps(RyxFrame *frame, const RyxChunk *first_chunk,
                                             RyxMap *stream_settings, RyxMap *stream_info,
                                             GHashTable *caps, GError **error);

/** @} */

G_END_DECLS

#endif /* RYX_READER_H */
