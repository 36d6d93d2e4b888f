// recovery.cpp: what a service error means for the stream: carry on, build the stream
// again, or end it.
#include "common/service.h"
#include "common/tsan.h"
#include "ryx-reader/reader.h"

namespace {

namespace service_error = ryx_reader::service::error;

enum class ErrorAction { kWarnAndCarryOn, kCarryOn, kRestart, kEnd };

// By code only: errors reach the sources from several layers of the service client, and
// their domains are not part of the contract.
ErrorAction action_of(gint code) {
  switch (code) {
    case service_error::kNoBufferSpace:
      return ErrorAction::kWarnAndCarryOn;
    case service_error::kWouldBlock:
    case service_error::kInterrupted:
      return ErrorAction::kCarryOn;
    case service_error::kDisconnected:
    case service_error::kConnectionReset:
    case service_error::kTimedOut:
    case service_error::kBrokenPipe:
    case service_error::kProtocol:
    case service_error::kServiceRestarted:
    case service_error::kEncoderReset:
    case service_error::kSettingsChanged:
    case service_error::kSourceLost:
    case service_error::kIo:
      return ErrorAction::kRestart;
    default:
      return ErrorAction::kEnd;
  }
}

gboolean restart(RyxReader *ryx_reader, GError **error) {
  g_clear_error(error);
  // Segment limits that come from another thread before the new stream is in place are
  // kept for it.
  ryx_mutex_lock(&ryx_reader->stream_lock);
  ryx_reader->restarting = TRUE;
  ryx_mutex_unlock(&ryx_reader->stream_lock);
  ryx_reader_teardown_stream(ryx_reader);
  // A stream created buffering stays so until start; once start has come, every new
  // stream plays at once. A start from another thread meanwhile finds no stream, or the
  // new one in place with prebuffering already read: one of the two plays it.
  gboolean play = FALSE;
  if (!ryx_reader_build_stream(ryx_reader, &play, error)) {
    return FALSE;
  }
  if (play && !ryx_stream_play(ryx_reader->stream, nullptr, error)) {
    ryx_reader_teardown_stream(ryx_reader);
    return FALSE;
  }
  RYX_READER_LOG(ryx_reader, G_LOG_LEVEL_INFO, "ryx stream restarted");
  ryx_reader_send_unsent_limits(ryx_reader);
  return TRUE;
}

}  // namespace

gboolean ryx_reader_handle_error(RyxReader *ryx_reader, GError **error, const gchar *where) {
  const GError *err = *error;
  switch (action_of(err->code)) {
    case ErrorAction::kWarnAndCarryOn:
      RYX_READER_LOG(ryx_reader, G_LOG_LEVEL_WARNING, "%s no buffer space: %s", where,
                     err->message);
      return TRUE;
    case ErrorAction::kCarryOn:
      return TRUE;
    case ErrorAction::kRestart:
      RYX_READER_LOG(ryx_reader, G_LOG_LEVEL_WARNING, "%s: %s", where, err->message);
      return restart(ryx_reader, error);
    case ErrorAction::kEnd:
      break;
  }
  return FALSE;
}
