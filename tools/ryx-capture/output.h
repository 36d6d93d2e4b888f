// output.h: writes the plug-in's packets into MP4, Matroska or MPEG-TS files, or into
// standard output.
#ifndef RYX_CAPTURE_OUTPUT_H
#define RYX_CAPTURE_OUTPUT_H

#include <glib.h>
extern "C" {
#include <libavcodec/packet.h>
#include <libavformat/avformat.h>
}

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "decode_times.h"
#include "output_sink.h"

namespace ryx_capture {

// Cuts the file back to its first size bytes (more than 0): what a failed write keeps of
// a file. FALSE when it cannot be cut (a device has no size).
bool cut_file(const std::string &name, int64_t size);

// One stream into one file, or with segments into NAME-0001.EXT, NAME-0002.EXT, ...
// The stream is described by the plug-in's caps table (codec, size, frame rate, codec
// configuration record); packet times are the service's microseconds, and each file
// starts at time 0. A file comes into being with its first packet: a capture that ends
// before has touched nothing (see output_sink.h).
//
// MP4 and Matroska keep one codec record per track, and MPEG-TS gets the parameter sets
// in front of its key frames from the record it starts with. A packet that brings a new
// record (AV_PKT_DATA_NEW_EXTRADATA, as the plug-in gives it when the stream's parameter
// sets or sequence header change) therefore starts a new file with that record, numbered
// as segments are: NAME.EXT goes on as NAME-0002.EXT, NAME-0003.EXT, ... Into standard
// output an MPEG-TS stream starts anew in the same stream; Matroska and MP4 end there.
class OutputWriter {
 public:
  // muxer: FFmpeg's name of the container. overwrite lets the files replace regular files
  // of their names.
  OutputWriter(std::string path, std::string muxer, bool segmented, bool overwrite);
  ~OutputWriter();
  OutputWriter(const OutputWriter &) = delete;
  OutputWriter &operator=(const OutputWriter &) = delete;

  // Whether the files can be written where they go (their folder, or the file itself
  // when it exists), so that an unwritable output fails before the capture.
  gboolean check(GError **error) const;
  // The regular files of this capture's names that exist already: the first file's name,
  // and with segments the numbered names of the same stem and ending in its folder.
  std::vector<std::string> existing_files() const;

  // Writes one packet and takes it (freed on every path). The caps are read at the
  // first packet. next_segment, or a new codec record on the packet, finishes the current
  // file first and opens the next one, unless the current file is still empty. A write that fails
  // (a full disk) closes the file, cut back to the end of its last whole fragment, and no other
  // packet follows.
  gboolean write(AVPacket *packet, GHashTable *caps, bool next_segment, GError **error);
  // Writes the trailer and closes the file; one whose trailer cannot be written is cut
  // back to its last whole fragment. A file that holds no frame after all (its first
  // fragment never reached the disk) is removed, and the error says so.
  gboolean finish(GError **error);

  // Files written so far, the open one included.
  const std::vector<std::string> &files() const { return files_; }
  // Whether the last packet written opened a new file for a new codec record, and the
  // picture size of that record (0 when its parameter sets do not say).
  bool configuration_changed() const { return configuration_changed_; }
  int configuration_width() const { return stream_width_; }
  int configuration_height() const { return stream_height_; }
  // Codec name, size and frame rate once the first packet came, as the caps give them.
  const std::string &codec() const { return codec_; }
  int width() const { return width_; }
  int height() const { return height_; }
  AVRational frame_rate() const { return frame_rate_; }
  // The pictures a decoder holds back, from the codec record (0 before the first packet).
  int reorder_depth() const { return reorder_depth_; }
  // One frame in microseconds, from the caps' rate (1 when they give none).
  int64_t frame_duration_us() const;

 private:
  std::string file_name(unsigned index) const;
  gboolean open_file(GError **error);
  gboolean read_caps(GHashTable *caps, GError **error);
  // A record on the packet that differs from the open file's: the next file's record.
  gboolean take_new_record(const AVPacket *packet, GError **error);
  gboolean write_header(GError **error);
  // The packet into the file; the file is created after the muxer took its first packet.
  gboolean write_packet(AVPacket *packet, GError **error);
  void close_file();
  // Closes the file without its trailer after a failed write, cut back to what is whole.
  void abandon_file();
  // After a failed write or trailer: a file of ours that holds no frame goes, and the
  // error's text says so.
  void drop_if_empty(const std::string &name, GError **error);

  const std::string path_;
  const std::string muxer_;
  const bool segmented_;
  const bool overwrite_;
  std::vector<std::string> files_;
  AVFormatContext *context_ = nullptr;
  std::unique_ptr<OutputSink> sink_;
  bool header_written_ = false;
  int64_t base_us_ = 0;  // service time of the file's first packet
  std::optional<DecodeTimes> decode_times_;
  // Bytes of the open file that are on disk and end between two fragments, and where its
  // header ends: a file no longer than that holds no frame.
  int64_t whole_size_ = 0;
  int64_t header_size_ = 0;

  bool have_caps_ = false;
  AVCodecID codec_id_ = AV_CODEC_ID_NONE;
  std::string codec_;
  int width_ = 0;
  int height_ = 0;
  AVRational frame_rate_ = {0, 1};
  // The open file's codec record and picture size: the caps', until a packet brings
  // another record.
  std::vector<uint8_t> extradata_;
  int stream_width_ = 0;
  int stream_height_ = 0;
  int reorder_depth_ = 0;
  bool configuration_changed_ = false;
};

}  // namespace ryx_capture

#endif  // RYX_CAPTURE_OUTPUT_H
