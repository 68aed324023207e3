// The tunnel client's time limits: dialling the daemon, the SSH handshake, the keepalive period and
// how long a keepalive may go unanswered, and dialling the local target. The values users get are
// fixed; only tests shorten them, in-process through Client::timers or, for the built binary,
// through a hidden variable (a test hook, not a setting), so that a dead daemon or an expired
// handshake can be watched without minutes of waiting.
#pragma once

#include <chrono>
#include <string_view>

#include <asio.hpp>

#include "base/error.h"

namespace talvex::client {

struct Timers {
  std::chrono::milliseconds dial{std::chrono::seconds(15)};
  std::chrono::milliseconds handshake{std::chrono::seconds(30)};
  std::chrono::milliseconds keepaliveEvery{std::chrono::seconds(15)};
  std::chrono::milliseconds keepaliveAnswer{std::chrono::seconds(20)};
  std::chrono::milliseconds targetDial{std::chrono::seconds(10)};
};

// Idle time before TCP keep-alive probes start on the connection to the daemon.
inline constexpr std::chrono::seconds kTcpKeepAliveIdle{30};

// The variable `talvex client` reads its test hook from.
inline constexpr const char* kTestTimersVariable = "TALVEX_TEST_CLIENT_TIMERS";

// Test hook: "HANDSHAKE_MS,KEEPALIVE_MS,ANSWER_MS" replaces the handshake deadline, the keepalive
// period and the keepalive answer limit. Empty gives the defaults; anything malformed is an error,
// so a test cannot silently run with the long limits.
base::Result<Timers> timersFromTestHook(std::string_view value);

// Completes after `duration`, or at once when cancelled: the losing side of a `||` time limit.
asio::awaitable<void> sleepFor(std::chrono::nanoseconds duration);

}  // namespace talvex::client
