// The daemon's time limits: how long a handshake may take, how often a machine's silence is
// checked and how much silence drops it, how often the failure limiter is swept. The values users
// get are fixed; only the end-to-end tests shorten them, through a hidden variable (test hook), so
// that a dropped machine or an expired handshake can be watched without minutes of waiting.
#pragma once

#include <chrono>

#include "base/error.h"
#include "server/environment.h"
#include "server/limiter.h"

namespace talvex::server {

struct Timers {
  std::chrono::milliseconds handshake{std::chrono::seconds(30)};
  std::chrono::milliseconds stalenessTick{std::chrono::seconds(30)};
  std::chrono::milliseconds silence{std::chrono::seconds(90)};  // strictly more than this drops a machine
  std::chrono::milliseconds limiterSweep{kLimiterSweepInterval};
};

// Test hook, not a setting: TALVEX_TEST_TIMERS="HANDSHAKE_MS,TICK_MS,SILENCE_MS" replaces the first
// three limits. Unset gives the defaults; a malformed value is an error, so a test cannot silently
// run with the long limits.
base::Result<Timers> timersFromTestHook(const Environment& env);

}  // namespace talvex::server
