// error.cpp: the "RyxReaderError" domain.
#include "ryx-reader/error.h"

GQuark ryx_reader_error_quark(void) {
  return g_quark_from_static_string(RYX_READER_ERROR_DOMAIN);
}
