// Reconnect pacing: the wait sequence at both ends of the jitter, the reset after a long attempt,
// the real generator staying inside the bounds, and the millisecond rounding of logged waits.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "base/duration.h"
#include "client/backoff.h"

namespace talvex::client {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

constexpr nanoseconds kShort = 1s;

// A jitter source that always answers its lowest or its highest value, noting what it was asked.
struct FixedJitter {
  bool highest;
  std::vector<int64_t>* asked;
  int64_t operator()(int64_t maxInclusive) const {
    asked->push_back(maxInclusive);
    return highest ? maxInclusive : 0;
  }
};

TEST(Backoff, WaitsDoubleUpToAMinuteWithUpToHalfAsJitter) {
  const std::vector<nanoseconds> backoffs = {1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s, 60s};
  for (bool highest : {false, true}) {
    std::vector<int64_t> asked;
    Backoff backoff(FixedJitter{highest, &asked});
    for (size_t i = 0; i < backoffs.size(); ++i) {
      const nanoseconds wait = backoff.next(kShort);
      EXPECT_EQ(wait, highest ? backoffs[i] + backoffs[i] / 2 : backoffs[i]) << "attempt " << i;
      EXPECT_EQ(asked.at(i), backoffs[i].count() / 2) << "attempt " << i;
    }
  }
}

TEST(Backoff, JitterIsHalfTheBackoffByIntegerHalving) {
  // Odd nanosecond counts never occur with whole-second backoffs; the halving is still checked
  // through what the source is asked for after the cap.
  std::vector<int64_t> asked;
  Backoff backoff(FixedJitter{true, &asked});
  for (int i = 0; i < 10; ++i) backoff.next(kShort);
  EXPECT_EQ(asked.back(), 30'000'000'000);
  EXPECT_EQ(backoff.current(), 60s);
}

TEST(Backoff, AnAttemptOverAMinuteStartsAgainFromOneSecond) {
  struct Case {
    nanoseconds lasted;
    nanoseconds wait;  // with no jitter
  };
  const Case cases[] = {
      {60s + 1ns, 1s},  // strictly more than a minute resets
      {60s, 16s},       // exactly a minute does not
      {59s, 16s},
      {10min, 1s},
  };
  for (const auto& c : cases) {
    std::vector<int64_t> asked;
    Backoff backoff(FixedJitter{false, &asked});
    for (int i = 0; i < 4; ++i) backoff.next(kShort);  // 1, 2, 4, 8: the backoff is now 16 s
    EXPECT_EQ(backoff.next(c.lasted), c.wait) << c.lasted.count();
    EXPECT_EQ(backoff.next(kShort), c.wait * 2) << c.lasted.count();
  }
}

TEST(Backoff, ProcessGeneratorStaysWithinTheBounds) {
  const std::vector<nanoseconds> backoffs = {1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s};
  std::set<int64_t> firstWaits;
  for (int run = 0; run < 200; ++run) {
    Backoff backoff(processJitter());
    for (size_t i = 0; i < backoffs.size(); ++i) {
      const nanoseconds wait = backoff.next(kShort);
      ASSERT_GE(wait, backoffs[i]) << "attempt " << i;
      ASSERT_LE(wait, backoffs[i] + backoffs[i] / 2) << "attempt " << i;
      if (i == 0) firstWaits.insert(wait.count());
    }
  }
  EXPECT_GT(firstWaits.size(), 100u) << "the jitter hardly varies";
}

TEST(Backoff, LoggedWaitIsRoundedToTheMillisecond) {
  struct Case {
    nanoseconds wait;
    nanoseconds rounded;
    const char* text;
  };
  const Case cases[] = {
      {1'234'499'999ns, 1'234ms, "1.234s"},
      {1'234'500'000ns, 1'235ms, "1.235s"},  // halves away from zero
      {1'234'500'001ns, 1'235ms, "1.235s"},
      {1'999'999'999ns, 2s, "2s"},
      {1s, 1s, "1s"},
      {499'999ns, 0ns, "0s"},
      {500'000ns, 1ms, "1ms"},
      {89'999'500'000ns, 90s, "1m30s"},
      {-1'500'000ns, -2ms, "-2ms"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(roundToMillisecond(c.wait), c.rounded) << c.wait.count();
    EXPECT_EQ(base::formatDuration(roundToMillisecond(c.wait)), c.text) << c.wait.count();
  }
}

}  // namespace
}  // namespace talvex::client
