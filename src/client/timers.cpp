// Reading the test hook that shortens the tunnel client's time limits, and the timer that bounds a
// raced operation.
#include "client/timers.h"

#include <charconv>
#include <vector>

// See src/ssh/io/handshake.cpp: GCC 12 misreads Asio's coroutine-frame allocation.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "base/quote.h"
#include "base/strings.h"
#include "ssh/io/strand_call.h"

namespace talvex::client {

base::Result<Timers> timersFromTestHook(std::string_view value) {
  Timers timers;
  if (value.empty()) return timers;
  std::vector<long> millis;
  for (std::string_view part : base::split(value, ",")) {
    long ms = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), ms);
    if (ec != std::errc() || end != part.data() + part.size() || ms <= 0) {
      return base::failf("{}: bad value {}", kTestTimersVariable, base::quote(value));
    }
    millis.push_back(ms);
  }
  if (millis.size() != 3) {
    return base::failf("{}: want three millisecond values, got {}", kTestTimersVariable, base::quote(value));
  }
  timers.handshake = std::chrono::milliseconds(millis[0]);
  timers.keepaliveEvery = std::chrono::milliseconds(millis[1]);
  timers.keepaliveAnswer = std::chrono::milliseconds(millis[2]);
  return timers;
}

asio::awaitable<void> sleepFor(std::chrono::nanoseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(ssh::kAsTuple);
}

}  // namespace talvex::client
