// TCP dialling with a time limit and optional keep-alive probes.
#include "client/dial.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cctype>

#include <asio/experimental/awaitable_operators.hpp>

// See src/ssh/io/handshake.cpp: GCC 12 misreads Asio's coroutine-frame allocation.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "client/timers.h"
#include "ssh/io/socket_stream.h"
#include "ssh/io/strand_call.h"

namespace talvex::client {

namespace {

using tcp = asio::ip::tcp;

// "dial 127.0.0.1:22: connection refused": the system's text, lower-cased like our other messages.
base::Error dialError(const std::string& address, const std::error_code& ec) {
  // Only the first character is lower-cased. An empty system message is left as it is.
  std::string text = ec.message();
  if (!text.empty()) text[0] = char(std::tolower(static_cast<unsigned char>(text[0])));
  return base::Error(fmt::format("dial {}: {}", address, text), ec);
}

// Failures of both the option and the setsockopt calls are ignored, leaving an otherwise working
// connection. The idle time and the probe interval both take `idle`: with 30 s, probes start after
// 30 s of silence and repeat every 30 s. The probe count stays at the system's default.
void setKeepAlive(tcp::socket& socket, std::chrono::seconds idle) {
  std::error_code ignored;
  socket.set_option(asio::socket_base::keep_alive(true), ignored);
  const int seconds = int(idle.count());
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
}

asio::awaitable<base::Result<std::unique_ptr<ssh::Stream>>> dial(std::string address,
                                                                  std::optional<std::chrono::seconds> keepAliveIdle) {
  // A cancelled dial (the time limit won) returns an error value; it must not throw on its way out.
  co_await asio::this_coro::throw_if_cancelled(false);
  // A malformed address is returned with the splitter's own error, without the "dial" prefix.
  auto parts = ssh::splitHostPort(address);
  if (!parts) co_return std::unexpected(parts.error());
  auto executor = co_await asio::this_coro::executor;
  tcp::resolver resolver(executor);
  auto [resolveError, endpoints] = co_await resolver.async_resolve(parts->first, parts->second, ssh::kAsTuple);
  if (resolveError) co_return std::unexpected(dialError(address, resolveError));
  // Because awaits here do not throw on cancellation, it has to be checked by hand. If the time
  // limit fired during resolution, the dial stops before opening a socket.
  auto cancelState = co_await asio::this_coro::cancellation_state;
  if (ssh::isCancelled(cancelState)) co_return std::unexpected(ssh::cancelledError());
  tcp::socket socket(executor);
  // async_connect tries each resolved endpoint in turn. On total failure, the error is that of the
  // last attempt.
  auto [connectError, endpoint] = co_await asio::async_connect(socket, endpoints, ssh::kAsTuple);
  if (connectError) co_return std::unexpected(dialError(address, connectError));
  // Probes are configured only after the connection is made, and only when the caller asked for
  // them.
  if (keepAliveIdle) setKeepAlive(socket, *keepAliveIdle);
  co_return ssh::makeTcpStream(std::move(socket));
}

}  // namespace

asio::awaitable<base::Result<std::unique_ptr<ssh::Stream>>> dialWithin(std::string address,
                                                                        std::chrono::nanoseconds limit,
                                                                        std::optional<std::chrono::seconds> keepAliveIdle) {
  using namespace asio::experimental::awaitable_operators;
  // Both operands are awaitables that start when raced. The first to finish decides, and the other
  // is cancelled.
  auto connect = dial(address, keepAliveIdle);
  auto timeout = sleepFor(limit);
  auto raced = co_await (std::move(connect) || std::move(timeout));
  // Index 1 means the timer finished first. The dial is cancelled and its result discarded, and
  // the error carries errc::timed_out so callers can test for it.
  if (raced.index() == 1) {
    co_return std::unexpected(
        base::Error(fmt::format("dial {}: i/o timeout", address), std::make_error_code(std::errc::timed_out)));
  }
  // Index 0 is the dial's own outcome: either the stream or the dial's error, passed through
  // unchanged.
  co_return std::move(std::get<0>(raced));
}

}  // namespace talvex::client
