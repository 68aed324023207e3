// The failure limiter on a hand-driven clock: the sliding window and its exact boundary, that being
// blocked records nothing, that a success clears an address, and that sweeping the table forgets
// only addresses whose failures have all aged out without changing any blocking answer.
#include "server/limiter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace talvex::server {
namespace {

using namespace std::chrono_literals;

class LimiterTest : public ::testing::Test {
 protected:
  void at(std::chrono::steady_clock::duration since) { now_ = start_ + since; }
  limiter make() {
    return limiter(5, 10min, [this] { return now_; });
  }

  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point now_ = start_;
};

TEST_F(LimiterTest, FiveFailuresInTheWindowBlock) {
  limiter lim = make();
  for (int i = 0; i < 4; ++i) lim.fail("198.51.100.7");
  EXPECT_FALSE(lim.blocked("198.51.100.7"));
  lim.fail("198.51.100.7");
  EXPECT_TRUE(lim.blocked("198.51.100.7"));
  EXPECT_FALSE(lim.blocked("198.51.100.8"));
  EXPECT_FALSE(lim.blocked("2001:db8::7"));
}

TEST_F(LimiterTest, SlidingWindowTimeline) {
  limiter lim = make();
  const std::string addr = "203.0.113.9";
  for (int minute = 0; minute < 5; ++minute) {
    at(std::chrono::minutes(minute));
    lim.fail(addr);
  }
  struct Step {
    std::chrono::steady_clock::duration when;
    bool failHere;  // record a failure at this time before asking
    bool blocked;
  };
  const Step steps[] = {
      {4min, false, true},
      {9min + 59s, false, true},
      // The failure of minute 0 is now exactly one window old and no longer counts.
      {10min, false, false},
      {10min, true, true},
      {10min + 59s, false, true},
      {11min, false, false},
      // The minute-10 failure and those of minutes 2 to 4 still count: four, not blocked.
      {13min + 59s, false, false},
  };
  for (const Step& step : steps) {
    at(step.when);
    if (step.failHere) lim.fail(addr);
    EXPECT_EQ(lim.blocked(addr), step.blocked)
        << std::chrono::duration_cast<std::chrono::seconds>(step.when).count() << "s";
  }
}

TEST_F(LimiterTest, BeingBlockedDoesNotExtendTheBlock) {
  limiter lim = make();
  for (int i = 0; i < 5; ++i) lim.fail("a");
  for (std::chrono::seconds when : {60s, 300s, 599s}) {
    at(when);
    EXPECT_TRUE(lim.blocked("a"));
  }
  at(10min);
  EXPECT_FALSE(lim.blocked("a"));
}

TEST_F(LimiterTest, SuccessClearsEarlierFailures) {
  limiter lim = make();
  for (int i = 0; i < 3; ++i) lim.fail("a");
  lim.ok("a");
  EXPECT_EQ(lim.tracked(), 0u);
  for (int i = 0; i < 4; ++i) lim.fail("a");
  EXPECT_FALSE(lim.blocked("a"));
  lim.fail("a");
  EXPECT_TRUE(lim.blocked("a"));
}

TEST_F(LimiterTest, BlockedForgetsAnAddressWhoseFailuresAgedOut) {
  limiter lim = make();
  lim.fail("a");
  lim.fail("b");
  at(10min);
  EXPECT_FALSE(lim.blocked("a"));
  EXPECT_EQ(lim.tracked(), 1u);  // b stays until it is seen again or swept
}

TEST_F(LimiterTest, SweepForgetsOnlyFullyAgedAddresses) {
  limiter lim = make();
  lim.fail("old");  // minute 0
  lim.fail("mixed");
  at(3min);
  lim.fail("mixed");
  for (int i = 0; i < 5; ++i) lim.fail("busy");
  at(10min);  // minute-0 failures are exactly one window old
  lim.sweep();
  EXPECT_EQ(lim.tracked(), 2u);
  EXPECT_FALSE(lim.blocked("old"));
  EXPECT_TRUE(lim.blocked("busy"));
  at(13min);
  lim.sweep();
  EXPECT_EQ(lim.tracked(), 0u);
}

// A limiter swept at every step must answer exactly like one that never is, over a history that
// crosses the window boundary for several addresses.
TEST_F(LimiterTest, SweepNeverChangesAnAnswer) {
  limiter swept = make();
  limiter plain = make();
  const std::vector<std::string> addresses = {"a", "b", "c"};
  int blockedAnswers = 0, servedAnswers = 0;
  for (int second = 0; second <= 40 * 60; second += 20) {
    at(std::chrono::seconds(second));
    for (std::size_t i = 0; i < addresses.size(); ++i) {
      // Each address fails on its own rhythm, with quiet stretches longer than the window.
      const int period = 60 * int(i + 1);
      const bool quiet = (second / (15 * 60)) % 2 == 1;
      if (!quiet && second % period == 0) {
        swept.fail(addresses[i]);
        plain.fail(addresses[i]);
      }
    }
    swept.sweep();
    for (const std::string& address : addresses) {
      const bool answer = plain.blocked(address);
      EXPECT_EQ(swept.blocked(address), answer) << address << " at " << second << "s";
      ++(answer ? blockedAnswers : servedAnswers);
    }
  }
  // The history must exercise both answers, or the comparison proves nothing.
  EXPECT_GT(blockedAnswers, 0);
  EXPECT_GT(servedAnswers, 0);
}

}  // namespace
}  // namespace talvex::server
