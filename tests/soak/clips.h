// clips.h: the frames of the soak's camera: the access units of one real stream per codec,
// cut once into the service's chunks, so that each frame sent is a cheap copy of them.
#ifndef RYX_TEST_SOAK_CLIPS_H
#define RYX_TEST_SOAK_CLIPS_H

#include <ryx-sim.h>

#include <string>
#include <vector>

namespace ryx_soak {

struct ClipUnit {
  RyxFrameType type = RYX_FRAME_TYPE_NONE;
  guint32 header_size = 0;
  std::vector<std::vector<guint8>> chunks;
};

struct Clip {
  const char *videocodec;  // the option value that selects the codec
  const char *caps_codec;  // what the caps table names it
  RyxFormat format;
  std::string path;
  // From the first intra frame that carries its parameter sets on: a stream, and a
  // forced key frame, begin with units[0].
  std::vector<ClipUnit> units;
};

// One clip of H.264, H.265, AV1 and JPEG each from the folder of real streams; false with
// *error naming the file when one cannot be read or cut.
bool load_clips(std::vector<Clip> *clips, std::string *error);

// A new frame holding a copy of the unit's chunks, with its type and header size; the
// caller sets timestamps and sequence number.
RyxFrame *clip_frame(const Clip &clip, size_t unit);

}  // namespace ryx_soak

#endif  // RYX_TEST_SOAK_CLIPS_H
