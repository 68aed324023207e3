// Event: a wake-up for coroutines waiting on a strand for some state to change — a channel's data,
// a peer's window, room in a queue. Waiters loop on their own condition: `while (!ready) { if
// (isCancelled(co_await asio::this_coro::cancellation_state)) ...; co_await event.wait(); }`, and whoever changes the state calls
// notify(). It is a timer that never expires, cancelled to wake everyone; notify() costs nothing when
// no one waits, which keeps it off the per-packet path of a busy channel.
//
// Thread safety: use only on the strand given at construction.
#pragma once

#include <chrono>
#include <cstddef>

#include <asio.hpp>

#include "ssh/io/strand_call.h"

namespace talvex::ssh {

class Event {
 public:
  explicit Event(const Strand& strand) : timer_(strand, std::chrono::steady_clock::time_point::max()) {}

  asio::awaitable<void> wait() {
    ++waiters_;
    co_await timer_.async_wait(kAsTuple);
    --waiters_;
  }

  void notify() {
    if (waiters_ > 0) timer_.cancel();
  }

 private:
  asio::steady_timer timer_;
  size_t waiters_ = 0;
};

}  // namespace talvex::ssh
