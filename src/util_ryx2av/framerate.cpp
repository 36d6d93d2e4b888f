// framerate.cpp: continued-fraction conversion of a frame rate.
//
// Only the denominators follow the recurrence; each numerator is the rate times the
// denominator, rounded afresh, so every step is the best numerator for its denominator.
#include "util_ryx2av/framerate.h"

#include <bit>
#include <cmath>
#include <cstdint>

namespace {

// (2^32 + 1) / 2^64, the double nearest to 1/4294967295: rates that a 32-bit fraction
// cannot tell apart from the current one end the expansion.
constexpr double kTolerance = std::bit_cast<double>(UINT64_C(0x3DF0000000100000));
constexpr int kMaxTerms = 32;

// Truncates toward zero into 32 bits, saturating: negatives and not-a-number give 0.
guint32 to_u32(double x) {
  if (!(x > 0.0)) {
    return 0;
  }
  if (x >= 4294967296.0) {
    return G_MAXUINT32;
  }
  return static_cast<guint32>(x);
}

}  // namespace

void framerate_to_fraction(gdouble rate, guint32 *numerator, guint32 *denominator) {
  if (rate <= 0.0) {  // not-a-number goes on, and ends as 0/0
    *numerator = 0;
    *denominator = 1;
    return;
  }
  guint32 num = to_u32(rate);
  guint32 den = 1;
  guint32 prev = 0;
  double x = rate;
  int left = kMaxTerms;
  for (;;) {
    if (std::fabs(rate - static_cast<double>(num) / static_cast<double>(den)) < kTolerance) {
      break;
    }
    x -= std::trunc(x);
    if (x < kTolerance) {
      break;
    }
    x = 1.0 / x;
    left--;
    const guint32 a = to_u32(x);
    const guint32 d = a * den + prev;  // modulo 2^32
    // One rounding only: r * d + 0.5 as a fused multiply-add, then truncation.
    num = to_u32(std::fma(rate, static_cast<double>(d), 0.5));
    prev = den;
    den = d;
    if (left == 0 || d == 0) {
      break;
    }
  }
  *numerator = num;
  *denominator = den;
}
