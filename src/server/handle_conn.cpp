// One accepted connection from the first byte to the role handler: the failure limiter decides
// whether it is heard at all, the handshake must finish within the time limit, and the properties
// authentication attached decide which handler gets it.
#include <asio/experimental/awaitable_operators.hpp>

// See src/ssh/io/handshake.cpp: GCC 12 misreads Asio's coroutine-frame allocation.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "base/log.h"
#include "server/handlers.h"
#include "ssh/io/handshake.h"
#include "ssh/io/socket_stream.h"
#include "ssh/io/strand_call.h"

namespace talvex::server {

namespace {

// The IP address as text, without port or brackets: the limiter's key.
std::string hostOf(const asio::ip::tcp::endpoint& peer) { return peer.address().to_string(); }

// Ends with the handshake's time limit; a cancelled wait (the handshake won) returns at once.
asio::awaitable<void> deadline(std::chrono::milliseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  co_await timer.async_wait(ssh::kAsTuple);
}

std::string property(const ssh::Permissions& permissions, const std::string& key) {
  auto found = permissions.find(key);
  return found == permissions.end() ? std::string() : found->second;
}

// The connection, once the limiter has let it in and the handshake has finished in time; null
// otherwise. A coroutine of its own so that what the handshake needed is freed before the handler,
// which lasts as long as the connection, runs.
asio::awaitable<std::shared_ptr<ssh::Connection>> admit(Server& server, asio::ip::tcp::socket socket,
                                                        const ssh::ServerConfig& config) {
  std::error_code ec;
  const auto peer = socket.remote_endpoint(ec);
  if (ec) co_return nullptr;  // gone before we looked
  const std::string host = hostOf(peer);
  const std::string address = ssh::endpointText(peer);

  // A blocked address learns nothing, not even our banner, and the attempt is not counted.
  if (server.lim.blocked(host)) {
    socket.close(ec);
    co_return nullptr;
  }

  using namespace asio::experimental::awaitable_operators;
  auto raced = co_await (ssh::serverHandshake(ssh::makeTcpStream(std::move(socket)), config) ||
                         deadline(server.timers.handshake));
  // Losing the race cancels the handshake, which closes the stream.
  base::Result<std::shared_ptr<ssh::Connection>> handshake = base::fail("i/o timeout");
  if (raced.index() == 0) handshake = std::move(std::get<0>(raced));
  if (!handshake) {
    server.lim.fail(host);
    base::logf("handshake from {} failed: {}", address, handshake.error().message());
    co_return nullptr;
  }
  server.lim.ok(host);
  co_return std::move(*handshake);
}

}  // namespace

asio::awaitable<void> handleConn(Server& server, asio::ip::tcp::socket socket,
                                 std::shared_ptr<const ssh::ServerConfig> config) {
  std::shared_ptr<ssh::Connection> conn = co_await admit(server, std::move(socket), *config);
  if (!conn) co_return;
  const std::string role = property(conn->permissions(), "role");
  if (role == "client") {
    co_await handleClient(server, property(conn->permissions(), "name"), conn, conn->incomingChannels(),
                          conn->globalRequests());
  } else if (role == "admin") {
    co_await handleAdmin(server, conn, conn->incomingChannels(), conn->globalRequests());
  } else if (role == "enroll") {
    co_await handleEnroll(server, conn, conn->incomingChannels(), conn->globalRequests());
  } else {
    conn->close();
  }
}

}  // namespace talvex::server
