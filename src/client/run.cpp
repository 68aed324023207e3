// The reconnect loop: connect, log how it ended, wait out the backoff with its jitter, and again,
// for as long as the process lives.

// See src/ssh/io/handshake.cpp: GCC 12 misreads Asio's coroutine-frame allocation.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "base/duration.h"
#include "base/log.h"
#include "client/backoff.h"
#include "client/client.h"
#include "ssh/io/strand_call.h"

namespace talvex::client {

asio::awaitable<void> Client::reconnectLoop() {
  auto self = shared_from_this();
  Backoff backoff(processJitter());
  asio::steady_timer pause(co_await asio::this_coro::executor);
  while (true) {
    const auto started = std::chrono::steady_clock::now();
    base::Error ended = co_await connectOnce();
    base::logf("connection ended: {}", ended.message());
    const std::chrono::nanoseconds wait = backoff.next(std::chrono::steady_clock::now() - started);
    base::logf("reconnecting in {}", base::formatDuration(roundToMillisecond(wait)));
    pause.expires_after(wait);
    co_await pause.async_wait(ssh::kAsTuple);
  }
}

void Client::Run() {
  asio::io_context io(1);
  auto work = asio::make_work_guard(io);
  // The loop never completes; should it throw, the exception ends the process rather than leave a
  // client that silently stopped reconnecting.
  auto rethrow = [](std::exception_ptr error) {
    if (error) std::rethrow_exception(error);
  };
  // The loop's strand is also every connection's and every tunnel's (their sockets are made on it), so
  // the tunnels' calls on the connection run inline instead of hopping.
  ssh::Strand strand = asio::make_strand(asio::any_io_executor(io.get_executor()));
  asio::co_spawn(strand, reconnectLoop(), rethrow);
  // One thread: the connection's crypto runs on its strand anyway, and a second thread only adds a
  // wake-up to every hand-over between the connection and the tunnels' target sockets.
  io.run();
  std::terminate();  // not reached: the work guard keeps the thread running
}

}  // namespace talvex::client
