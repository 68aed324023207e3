// Reconnect pacing: backoff doubling, jitter, and the rounding of logged waits.
#include "client/backoff.h"

#include <algorithm>
#include <mutex>
#include <random>

namespace talvex::client {

// The statics belong to the lambda's one type, so every JitterSource returned shares one generator
// and one mutex. The lock serialises draws from concurrent threads. A negative maximum is clamped
// to 0, which yields 0.
JitterSource processJitter() {
  return [](int64_t maxInclusive) -> int64_t {
    static std::mutex mu;
    static std::mt19937_64 generator{std::random_device{}()};
    std::lock_guard lock(mu);
    return std::uniform_int_distribution<int64_t>(0, std::max<int64_t>(0, maxInclusive))(generator);
  };
}

std::chrono::nanoseconds Backoff::next(std::chrono::nanoseconds attemptLasted) {
  if (attemptLasted > kLongAttempt) backoff_ = kFirstBackoff;
  // With an 8 s backoff, the jitter is 0–4 s, the wait is 8–12 s, and the backoff becomes 16 s.
  // From 32 s it is capped at 60 s, not 64 s.
  const std::chrono::nanoseconds wait = backoff_ + std::chrono::nanoseconds(jitter_(backoff_.count() / 2));
  backoff_ = std::min(backoff_ * 2, kMaxBackoff);
  return wait;
}

std::chrono::nanoseconds roundToMillisecond(std::chrono::nanoseconds d) {
  constexpr int64_t unit = 1'000'000;
  const int64_t ns = d.count();
  const int64_t magnitude = ns < 0 ? -ns : ns;
  int64_t rounded = magnitude - magnitude % unit;
  // Rounding works on the magnitude, so halves go away from zero. 1,500,000 ns leaves 500,000, and
  // doubled that reaches the unit, giving 2 ms. −1.5 ms likewise becomes −2 ms.
  if (magnitude % unit * 2 >= unit) rounded += unit;
  return std::chrono::nanoseconds(ns < 0 ? -rounded : rounded);
}

}  // namespace talvex::client
