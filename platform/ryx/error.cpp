// error.cpp: the service's error domain.
#include "ryx-private.h"

// Spelt out rather than G_DEFINE_QUARK, whose name argument is tokens that a formatter
// spaces apart ("ryx - error - quark").
GQuark ryx_error_quark(void) {
  return g_quark_from_static_string("ryx-error-quark");
}
