// Duration text against the outputs of Go's time.Duration.String.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "base/duration.h"

namespace talvex::base {
namespace {

// Below 1µs the text is in ns, below 1ms in µs (the U+00B5 micro sign), and below 1s in ms. From
// one second up, s is the smallest unit, and from one minute up, minutes and seconds are always
// written, as in "1m0s". Fractions drop trailing zeros.
TEST(Duration, MatchesGoDurationString) {
  using std::chrono::nanoseconds;
  // Unit sizes in nanoseconds.
  constexpr std::int64_t us = 1'000, ms = 1'000'000, s = 1'000'000'000, m = 60 * s, h = 60 * m;
  struct Case {
    std::int64_t ns;
    std::string_view text;
  };
  // The minimum int64 is one nanosecond larger in magnitude than the maximum, so its fraction ends
  // in 808 where the maximum's ends in 807.
  const Case cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {1 * us, "1\u00b5s"},
      {1100, "1.1\u00b5s"},
      {999'999, "999.999\u00b5s"},
      {1 * ms, "1ms"},
      {1'500'000, "1.5ms"},
      {2'200'000, "2.2ms"},
      {999'999'999, "999.999999ms"},
      {1 * s, "1s"},
      {1'500 * ms, "1.5s"},
      {3'300 * ms, "3.3s"},
      {59 * s + 1, "59.000000001s"},
      {1 * m, "1m0s"},
      {1 * m + 500 * ms, "1m0.5s"},
      {4 * m + 5 * s, "4m5s"},
      {4 * m + 5'001 * ms, "4m5.001s"},
      {8 * m + 1, "8m0.000000001s"},
      {1 * h, "1h0m0s"},
      {1 * h + 1 * s, "1h0m1s"},
      {2 * h + 3 * m + 4 * s + 5, "2h3m4.000000005s"},
      {5 * h + 6 * m + 7'001 * ms, "5h6m7.001s"},
      {100 * h, "100h0m0s"},
      {-1, "-1ns"},
      {-1'500 * ms, "-1.5s"},
      {-(1 * h + 30 * m), "-1h30m0s"},
      {std::numeric_limits<std::int64_t>::max(), "2562047h47m16.854775807s"},
      {std::numeric_limits<std::int64_t>::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatDuration(nanoseconds(c.ns)), c.text) << c.ns;
  }
  // A millisecond duration is accepted too: 1250 ms gives "1.25s".
  EXPECT_EQ(formatDuration(std::chrono::milliseconds(1250)), "1.25s");
}

}  // namespace
}  // namespace talvex::base
