// error.cpp: the service's error domain.
#include "ryx-private.h"

G_DEFINE_QUARK(ryx - error - quark, ryx_error)
