/* annexb_to_packets.c: an Annex-B H.264 file's access units as FFmpeg packets and caps,
 * through the functions that libryx-reader exports.
 *
 * On the device each frame comes from the video service (ryx_stream_get_buffer and
 * ryx_buffer_get_frame); here the desktop stand-in of the service makes one from each
 * access unit of the file, chunked as the service chunks its frames. Each frame then takes
 * the plug-in's own path: util_ryx2av_create_buffer joins its chunks into the payload (and
 * for the stream's first frame fills the caps with the codec record), and
 * util_ryx2av_create_packet makes the packet. The program prints the caps, one line per
 * packet, and a summary.
 *
 *   cc annexb_to_packets.c $(pkg-config --cflags --libs ryx-reader) -o annexb_to_packets
 *   ./annexb_to_packets FILE.h264 [FPS]
 */
#include <ryx-reader.h>
#include <ryx-sim.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Where the start code in front of the unit whose header byte is at data[at] begins: one
 * byte earlier for a 4-byte start code. */
static gsize start_code_begin(const guint8 *data, gsize at) {
  return at >= 4 && data[at - 4] == 0 ? at - 4 : at - 3;
}

/* The header byte of the next NAL unit at or after from (behind 00 00 01), or size. */
static gsize next_unit(const guint8 *data, gsize size, gsize from) {
  for (gsize i = from; i + 3 < size; i++) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
      return i + 3;
    }
  }
  return size;
}

/* Whether the unit with header byte data[at] begins a new access unit once the current
 * one holds a coded slice: a delimiter, SEI or parameter set, or the first slice of the
 * next picture (first_mb_in_slice 0, whose Exp-Golomb code is the single bit 1). */
static gboolean starts_access_unit(const guint8 *data, gsize size, gsize at) {
  const guint8 type = data[at] & 0x1f;
  if (type == 6 || type == 7 || type == 8 || type == 9 || (type >= 14 && type <= 18)) {
    return TRUE;
  }
  return (type == 1 || type == 5) && at + 1 < size && (data[at + 1] & 0x80) != 0;
}

static gboolean is_coded_slice(guint8 header) {
  const guint8 type = header & 0x1f;
  return type >= 1 && type <= 5;
}

typedef struct {
  guint packets;
  guint key_packets;
  guint segment_starts;
  gsize bytes;
} Totals;

/* One access unit as a frame of the service, its payload and its packet. caps is non-NULL
 * until the stream's first frame has filled it. */
static gboolean convert(const guint8 *unit, gsize size, gint64 pts, guint32 segment_mark,
                        RyxMap *stream_settings, RyxMap *stream_info, Gemla *allocator,
                        GHashTable **caps, Totals *totals) {
  g_autoptr(GError) error = NULL;
  RyxFrame *frame = ryx_sim_frame_new_from_access_unit(RYX_FORMAT_H264, unit, size, 0, &error);
  if (frame == NULL) {
    fprintf(stderr, "access unit at pts %" G_GINT64_FORMAT ": %s\n", pts, error->message);
    return FALSE;
  }
  /* The service stamps its frames in microseconds: pts from the stream's monotonic clock,
   * the custom timestamp from the wall clock. */
  ryx_sim_frame_set_timestamps(frame, pts, g_get_real_time());
  ryx_sim_frame_set_segment_start(frame, segment_mark);

  AVBufferRef *payload = util_ryx2av_create_buffer(NULL, frame, stream_settings, stream_info,
                                                   allocator, *caps, &error);
  if (payload == NULL) {
    /* A stream joined in the middle has no caps until a key frame with its parameter
     * sets: the frames before it are dropped, as the plug-in drops them. */
    fprintf(stderr, "frame at pts %" G_GINT64_FORMAT " dropped: %s\n", pts, error->message);
    g_object_unref(frame);
    return TRUE;
  }
  if (*caps != NULL) {
    /* The record is binary, not text: its length is in "extradatasize". */
    const guint8 *record = g_hash_table_lookup(*caps, "extradata");
    const guint64 record_size =
        g_ascii_strtoull(g_hash_table_lookup(*caps, "extradatasize"), NULL, 10);
    printf("caps: %s (%s), %s/%s fps, codec record of %" G_GUINT64_FORMAT " bytes:",
           (const gchar *)g_hash_table_lookup(*caps, "codec"),
           (const gchar *)g_hash_table_lookup(*caps, "mimetype"),
           (const gchar *)g_hash_table_lookup(*caps, "frameratenum"),
           (const gchar *)g_hash_table_lookup(*caps, "framerateden"), record_size);
    for (guint64 i = 0; i < record_size; i++) {
      printf(" %02x", record[i]);
    }
    printf("\n");
    *caps = NULL; /* the caps are done */
  }

  AVPacket *packet = util_ryx2av_create_packet(frame, payload, 0);
  /* The packet holds its own reference to the payload; the frame may go. */
  g_object_unref(frame);
  if (packet == NULL) {
    av_buffer_unref(&payload);
    fprintf(stderr, "no memory for a packet\n");
    return FALSE;
  }
  size_t side_size = 0;
  const uint8_t *side = av_packet_get_side_data(
      packet, (enum AVPacketSideDataType)RYX_READER_PKT_DATA_SEGMENT_START, &side_size);
  guint32 mark = 0;
  if (side != NULL && side_size == sizeof mark) {
    memcpy(&mark, side, sizeof mark);
  }
  const gboolean key = (packet->flags & AV_PKT_FLAG_KEY) != 0;
  printf("packet %u: pts %" G_GINT64_FORMAT " us, %d bytes%s", totals->packets, packet->pts,
         packet->size, key ? ", key" : "");
  if (mark != 0) {
    printf(", segment start %u", mark);
  }
  printf("\n");
  totals->packets++;
  totals->key_packets += key;
  totals->segment_starts += mark != 0;
  totals->bytes += (gsize)packet->size;
  av_packet_free(&packet);
  return TRUE;
}

int main(int argc, char **argv) {
  if (argc < 2 || argc > 3) {
    fprintf(stderr, "usage: %s FILE.h264 [FPS]\n", argv[0]);
    return 2;
  }
  const double fps = argc == 3 ? strtod(argv[2], NULL) : 25.0;
  if (!(fps > 0.0)) {
    fprintf(stderr, "%s: FPS must be a positive number\n", argv[0]);
    return 2;
  }
  g_autoptr(GError) error = NULL;
  gchar *contents = NULL;
  gsize size = 0;
  if (!g_file_get_contents(argv[1], &contents, &size, &error)) {
    fprintf(stderr, "%s\n", error->message);
    return 1;
  }
  const guint8 *data = (const guint8 *)contents;

  /* What the service reports of a started stream: its settings (channel, frame rate) and
   * its info (picture size, which this program does not read from the stream). */
  RyxMap *stream_settings = ryx_map_new();
  ryx_map_set_uint32(stream_settings, "channel", 1);
  ryx_map_set_double(stream_settings, "framerate", fps);
  RyxMap *stream_info = ryx_map_new();
  /* Frame memory from the device's allocator, as the plug-in takes it. */
  Gemla *allocator = gemla_create();
  /* Keys and values are g_free'd, as the framework's caps tables are. */
  GHashTable *caps_table = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
  GHashTable *caps = caps_table;

  Totals totals = {0, 0, 0, 0};
  guint units = 0;
  gboolean ok = TRUE;
  gsize unit_begin = 0;
  gboolean has_slice = FALSE;
  for (gsize at = next_unit(data, size, 0); ok; at = next_unit(data, size, at)) {
    const gboolean end = at >= size;
    if (end || (has_slice && starts_access_unit(data, size, at))) {
      const gsize unit_end = end ? size : start_code_begin(data, at);
      const gint64 pts = (gint64)(units * 1e6 / fps);
      /* The first frame starts a segment, as the service marks the frames that do. */
      ok = convert(data + unit_begin, unit_end - unit_begin, pts, units == 0 ? 1 : 0,
                   stream_settings, stream_info, allocator, &caps, &totals);
      units++;
      unit_begin = unit_end;
      has_slice = FALSE;
    }
    if (end) {
      break;
    }
    has_slice = has_slice || is_coded_slice(data[at]);
  }
  if (ok) {
    printf("%u packets (%u key, %u segment start, %" G_GSIZE_FORMAT
           " bytes) from %u access units\n",
           totals.packets, totals.key_packets, totals.segment_starts, totals.bytes, units);
  }

  g_hash_table_unref(caps_table);
  gemla_free(allocator);
  g_object_unref(stream_info);
  g_object_unref(stream_settings);
  g_free(contents);
  return ok ? 0 : 1;
}
