// The test hook that shortens the client's time limits: unset keeps every default, a well-formed
// value replaces exactly three limits, anything else is refused rather than ignored.
#include <gtest/gtest.h>

#include "client/timers.h"

namespace talvex::client {
namespace {

using namespace std::chrono_literals;

// An empty hook gives every default: a 15 s dial, a 30 s handshake, keepalives every 15 s with 20
// s for an answer, and a 10 s target dial.
TEST(ClientTimers, DefaultsAreTheLimitsUsersGet) {
  auto timers = timersFromTestHook("");
  ASSERT_TRUE(timers.has_value());
  EXPECT_EQ(timers->dial, 15s);
  EXPECT_EQ(timers->handshake, 30s);
  EXPECT_EQ(timers->keepaliveEvery, 15s);
  EXPECT_EQ(timers->keepaliveAnswer, 20s);
  EXPECT_EQ(timers->targetDial, 10s);
}

TEST(ClientTimers, HookReplacesHandshakeAndKeepaliveLimits) {
  // The three values are milliseconds, in the order handshake, keepalive interval, keepalive
  // answer. The two dial limits keep their defaults.
  auto timers = timersFromTestHook("300,100,250");
  ASSERT_TRUE(timers.has_value()) << timers.error().message();
  EXPECT_EQ(timers->handshake, 300ms);
  EXPECT_EQ(timers->keepaliveEvery, 100ms);
  EXPECT_EQ(timers->keepaliveAnswer, 250ms);
  EXPECT_EQ(timers->dial, 15s);
  EXPECT_EQ(timers->targetDial, 10s);
}

// A wrong count has its own message, apart from a bad value. A zero is refused, and so is a space
// next to a comma, and each message quotes the whole hook value.
TEST(ClientTimers, MalformedHookIsAnError) {
  const struct {
    const char* value;
    const char* error;
  } cases[] = {
      {"1,2", "TALVEX_TEST_CLIENT_TIMERS: want three millisecond values, got \"1,2\""},
      {"1,2,3,4", "TALVEX_TEST_CLIENT_TIMERS: want three millisecond values, got \"1,2,3,4\""},
      {"1,x,3", "TALVEX_TEST_CLIENT_TIMERS: bad value \"1,x,3\""},
      {"1,0,3", "TALVEX_TEST_CLIENT_TIMERS: bad value \"1,0,3\""},
      {"1, 2,3", "TALVEX_TEST_CLIENT_TIMERS: bad value \"1, 2,3\""},
  };
  for (const auto& c : cases) {
    auto timers = timersFromTestHook(c.value);
    ASSERT_FALSE(timers.has_value()) << c.value;
    EXPECT_EQ(timers.error().message(), c.error);
  }
}

}  // namespace
}  // namespace talvex::client
