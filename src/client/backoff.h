// The tunnel client's reconnect pacing: an exponential backoff from 1 s to 60 s with random jitter
// of up to half the backoff on top, reset after a connection that stayed up for over a minute, and
// the millisecond rounding with which a wait is logged. Pure arithmetic over an injected source of
// randomness, so the whole sequence is testable without clocks or sockets.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace talvex::client {

inline constexpr std::chrono::nanoseconds kFirstBackoff = std::chrono::seconds(1);
inline constexpr std::chrono::nanoseconds kMaxBackoff = std::chrono::seconds(60);
// An attempt that lasted strictly longer than this was a working connection, not a failure in a row.
inline constexpr std::chrono::nanoseconds kLongAttempt = std::chrono::seconds(60);

// Draws a whole number uniformly from 0 to `maxInclusive` (never negative).
using JitterSource = std::function<int64_t(int64_t maxInclusive)>;

// The process's general-purpose generator, seeded unpredictably once; safe from any thread. No
// cryptographic quality: the jitter only keeps a fleet from reconnecting in step.
JitterSource processJitter();

// Thread safety: one Backoff belongs to one reconnect loop.
class Backoff {
 public:
  explicit Backoff(JitterSource jitter) : jitter_(std::move(jitter)) {}

  // After an attempt that lasted `attemptLasted`: the wait before the next attempt (the backoff,
  // first reset if the attempt was long, plus jitter of 0 to half of it), after which the backoff
  // doubles up to kMaxBackoff.
  std::chrono::nanoseconds next(std::chrono::nanoseconds attemptLasted);

  std::chrono::nanoseconds current() const { return backoff_; }

 private:
  JitterSource jitter_;
  std::chrono::nanoseconds backoff_ = kFirstBackoff;
};

// `d` rounded to the nearest millisecond, halves away from zero (the precision of the logged wait).
std::chrono::nanoseconds roundToMillisecond(std::chrono::nanoseconds d);

}  // namespace talvex::client
