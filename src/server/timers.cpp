// Reading the test hook that shortens the daemon's time limits.
#include "server/timers.h"

#include <charconv>
#include <vector>

#include "base/quote.h"
#include "base/strings.h"

namespace talvex::server {

base::Result<Timers> timersFromTestHook(const Environment& env) {
  Timers timers;
  const std::string value = envValue(env, "TALVEX_TEST_TIMERS");
  if (value.empty()) return timers;
  std::vector<long> millis;
  // Each part must be a whole positive decimal count of milliseconds: "100,50,300" gives a 100 ms
  // handshake, a 50 ms tick and 300 ms of silence. A space, a unit suffix, an empty part, zero or
  // an overflowing value fails the whole hook.
  for (std::string_view part : base::split(value, ",")) {
    long ms = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), ms);
    if (ec != std::errc() || end != part.data() + part.size() || ms <= 0) {
      return base::failf("TALVEX_TEST_TIMERS: bad value {}", base::quote(value));
    }
    millis.push_back(ms);
  }
  // The count is checked only once every part has parsed, so "1,2" reports the count while "1,x"
  // reports a bad value. limiterSweep keeps its default.
  if (millis.size() != 3) return base::failf("TALVEX_TEST_TIMERS: want three millisecond values, got {}", base::quote(value));
  timers.handshake = std::chrono::milliseconds(millis[0]);
  timers.stalenessTick = std::chrono::milliseconds(millis[1]);
  timers.silence = std::chrono::milliseconds(millis[2]);
  return timers;
}

}  // namespace talvex::server
