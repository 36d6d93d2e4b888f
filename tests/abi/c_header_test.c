/* The public header compiles on its own as strict C11 and links against the library. */
#include <ryx-reader.h>

#include <stdio.h>

int main(void) {
  /* The AVC record of a minimal header: SPS, PPS, then an IDR slice. */
  static const guint8 header[] = {0, 0,    0,    1,    0x67, 0x42, 0x00, 0x1e, 0xab, 0,    0,   0,
                                  1, 0x68, 0xce, 0x38, 0x80, 0,    0,    0,    1,    0x65, 0x88};
  gsize offset = 99, size = 0;
  GError *error = NULL;
  guint8 *record =
      util_ryx2av_codec_data_parse(header, sizeof header, TRUE, &offset, &size, &error);
  if (record == NULL || offset != 17 || size != 7 + 2 * 2 + 5 + 4 || record[1] != 0x42) {
    fprintf(stderr, "unexpected record: %s\n", error ? error->message : "no error");
    return 1;
  }
  g_free(record);
  return 0;
}
