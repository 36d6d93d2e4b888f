// framerate_to_fraction over the rates a camera reports and the edges of the expansion.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <numbers>

#include "util_ryx2av/framerate.h"

namespace {

// Runs framerate_to_fraction over one table of rates and expected fractions, a row for each edge.
// A finite positive rate gives the first fraction that is close enough, so 12.5 stops at 12 + 1/2
// = 25/2; negative rates and both zeros give 0/1, while positive infinity and NaN give 0/0. The
// checks are EXPECTs, so a failing row does not hide the later ones.
TEST(FramerateToFraction, ExpandsToTheFirstFractionWithinTolerance) {
  // Written as bits so that the boundary row holds this exact double, with no decimal rounding to
  // move it off the comparison.
  const double epsilon = std::bit_cast<double>(UINT64_C(0x3DF0000000100000));
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    const char *name;
    double rate;
    guint32 num, den;
  } cases[] = {
      {"integer rate, no term", 30.0, 30, 1},
      {"integer rate", 25.0, 25, 1},
      {"one term", 12.5, 25, 2},
      {"29.97 is 2997/100, not NTSC's 30000/1001", 29.97, 2997, 100},
      {"NTSC", 30000.0 / 1001.0, 30000, 1001},
      {"NTSC film", 24000.0 / 1001.0, 24000, 1001},
      {"59.94", 59.94, 2997, 50},
      {"pi stops on the tolerance after six terms", std::numbers::pi, 208341, 66317},
      {"below one", 0.5, 1, 2},
      {"below the tolerance: 0/1 at the first comparison", 1e-10, 0, 1},
      // Both comparisons are strict: a difference of exactly epsilon takes another term.
      {"exactly the tolerance", epsilon, 1, 4294967295u},
      {"zero", 0.0, 0, 1},
      {"negative zero", -0.0, 0, 1},
      {"negative", -25.0, 0, 1},
      {"negative infinity", -inf, 0, 1},
      {"positive infinity", inf, 0, 0},
      {"not a number", std::nan(""), 0, 0},
      {"2^31 still fits", 2147483648.0, 2147483648u, 1},
      {"2^32 saturates the numerator", 4294967296.0, 4294967295u, 1},
      {"huge", 1e300, 4294967295u, 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // 7 is expected in no row, so an output left unwritten fails.
    guint32 num = 7, den = 7;
    framerate_to_fraction(c.rate, &num, &den);
    EXPECT_EQ(c.num, num);
    EXPECT_EQ(c.den, den);
  }
}

}  // namespace
