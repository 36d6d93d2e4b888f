// error.cpp: the "UtilRyx2AvError" domain.
#include "util_ryx2av/error.h"

GQuark util_ryx2av_error_quark(void) {
  return g_quark_from_static_string(UTIL_RYX2AV_ERROR_DOMAIN);
}
