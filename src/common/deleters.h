// deleters.h: owners for the C objects of GLib and FFmpeg, one deleter each.
//
// The rule of the whole tree: a GError of a call is held by g_autoptr(GError) and passed
// on with g_steal_pointer; any other C object that is ours is held by one of these owners
// from the moment it is made. A std::unique_ptr with one of them releases its object the
// way the object's own library says; .release() hands ownership back to C code (a table, a
// packet, a caller). The owners of FFmpeg's decoders, encoders, parsers and filters and of
// its demuxers and muxers, which the library never uses, are in common/av_codec_owners.h
// and common/av_format_owners.h.
#ifndef RYX_READER_COMMON_DELETERS_H
#define RYX_READER_COMMON_DELETERS_H

#include <glib-object.h>
#include <glib.h>
extern "C" {
#include <libavcodec/packet.h>
#include <libavutil/buffer.h>
}

#include <memory>

namespace ryx_reader {

struct GObjectDeleter {
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectDeleter>;

struct GFreeDeleter {
  void operator()(gpointer memory) const { g_free(memory); }
};
template <typename T>
using GMallocPtr = std::unique_ptr<T, GFreeDeleter>;
using GCharPtr = GMallocPtr<gchar>;

struct GStrvDeleter {
  void operator()(gchar **strv) const { g_strfreev(strv); }
};
using GStrvPtr = std::unique_ptr<gchar *, GStrvDeleter>;

struct GHashTableDeleter {
  void operator()(GHashTable *table) const { g_hash_table_unref(table); }
};
using GHashTablePtr = std::unique_ptr<GHashTable, GHashTableDeleter>;

struct GKeyFileDeleter {
  void operator()(GKeyFile *key_file) const { g_key_file_free(key_file); }
};
using GKeyFilePtr = std::unique_ptr<GKeyFile, GKeyFileDeleter>;

struct GVariantDeleter {
  void operator()(GVariant *variant) const { g_variant_unref(variant); }
};
using GVariantPtr = std::unique_ptr<GVariant, GVariantDeleter>;

struct GStrvBuilderDeleter {
  void operator()(GStrvBuilder *builder) const { g_strv_builder_unref(builder); }
};
using GStrvBuilderPtr = std::unique_ptr<GStrvBuilder, GStrvBuilderDeleter>;

struct AVPacketDeleter {
  void operator()(AVPacket *packet) const { av_packet_free(&packet); }
};
using AVPacketPtr = std::unique_ptr<AVPacket, AVPacketDeleter>;

struct AVBufferRefDeleter {
  void operator()(AVBufferRef *buffer) const { av_buffer_unref(&buffer); }
};
using AVBufferRefPtr = std::unique_ptr<AVBufferRef, AVBufferRefDeleter>;

}  // namespace ryx_reader

#endif  // RYX_READER_COMMON_DELETERS_H
