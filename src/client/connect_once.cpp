// One connection to the daemon from dial to end: TCP with keep-alive probes, the SSH handshake
// under its deadline with the machine's key and the pinned host key, then the connection's tasks —
// global requests refused, channel opens dispatched, keepalives sent — until the connection ends or
// a keepalive fails, whichever comes first.
#include <asio/experimental/awaitable_operators.hpp>

// See src/ssh/io/handshake.cpp: GCC 12 misreads Asio's coroutine-frame allocation.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "base/log.h"
#include "base/quote.h"
#include "client/client.h"
#include "client/dial.h"
#include "ssh/io/config.h"
#include "ssh/io/connection.h"
#include "ssh/io/handshake.h"
#include "ssh/io/strand_call.h"
#include "ssh/wire/messages.h"

namespace talvex::client {

namespace {

using namespace asio::experimental::awaitable_operators;

constexpr std::string_view kTunnelType = "tunnel@talvex";
constexpr std::string_view kKeepaliveType = "keepalive@talvex";

// Accepts the pinned key and nothing else: no known-hosts file, no prompt, no second chance.
ssh::HostKeyCheck pinnedHostKey(ssh::PublicKeyPtr pinned) {
  return [pinned = std::move(pinned)](const ssh::PublicKey& offered) -> base::Result<void> {
    if (offered.blob() == pinned->blob()) return {};
    return base::failf("host key mismatch: server offered {}, pinned is {}", ssh::fingerprintSha256(offered),
                       ssh::fingerprintSha256(*pinned));
  };
}

// The daemon has no business asking us anything.
asio::awaitable<void> refuseGlobalRequests(ssh::GlobalRequests requests) {
  while (true) {
    auto request = co_await requests.next();
    if (!request) co_return;
    request->reply(false);
  }
}

// Proves the connection alive every `timers.keepaliveEvery`; a reply of either kind will do. Ends
// with the error that condemns the connection: no reply within `timers.keepaliveAnswer`, or a send
// that failed. Cancelled (the connection ended first), it ends at once.
asio::awaitable<base::Error> keepalive(std::shared_ptr<ssh::Connection> conn, Timers timers) {
  co_await asio::this_coro::throw_if_cancelled(false);
  asio::steady_timer tick(co_await asio::this_coro::executor);
  auto due = std::chrono::steady_clock::now() + timers.keepaliveEvery;
  while (true) {
    tick.expires_at(due);
    auto [ec] = co_await tick.async_wait(ssh::kAsTuple);
    if (ec) co_return base::Error("keepalive stopped", ec);
    auto send = conn->sendRequest(kKeepaliveType, true);
    auto limit = sleepFor(timers.keepaliveAnswer);
    auto answered = co_await (std::move(send) || std::move(limit));
    if (answered.index() == 1) co_return base::Error("keepalive timed out");
    const auto& reply = std::get<0>(answered);
    if (!reply) co_return base::Error::wrap("keepalive: ", reply.error());
    // Like a ticker: a slow reply does not shift the rhythm, and missed ticks are not made up.
    due += timers.keepaliveEvery;
    const auto now = std::chrono::steady_clock::now();
    if (due < now) due = now;
  }
}

}  // namespace

asio::awaitable<void> Client::serveChannelOpens(std::shared_ptr<Client> self, ssh::IncomingChannels opens) {
  while (true) {
    auto open = co_await opens.next();
    if (!open) co_return;
    if (open->type() != kTunnelType) {
      open->reject(ssh::kOpenUnknownChannelType, "unsupported channel type");
      continue;
    }
    // Each tunnel a task of its own, so none holds up the next open. It runs on this task's executor,
    // which in `talvex client` is the connection's strand: its calls on the channel need no hop.
    auto serve = [](std::shared_ptr<Client> client, ssh::NewChannel tunnel) -> asio::awaitable<void> {
      co_await client->handleTunnel(std::move(tunnel));
    };
    auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(executor, serve(self, std::move(*open)), asio::detached);
  }
}

asio::awaitable<base::Error> Client::connectOnce() {
  auto self = shared_from_this();
  auto dialed = co_await dialWithin(cfg.Server, timers.dial, kTcpKeepAliveIdle);
  if (!dialed) co_return dialed.error();

  ssh::ClientConfig config;
  config.version = std::string(kClientVersion);
  config.user = cfg.Name;
  config.signers = ssh::fixedSigners({signer});
  config.hostKey = pinnedHostKey(hostKey);
  // Losing the race cancels the handshake, which closes the stream.
  auto handshake = ssh::clientHandshake(std::move(*dialed), std::move(config));
  auto deadline = sleepFor(timers.handshake);
  auto raced = co_await (std::move(handshake) || std::move(deadline));
  if (raced.index() == 1) {
    co_return base::Error("ssh: handshake failed: i/o timeout", std::make_error_code(std::errc::timed_out));
  }
  auto& connected = std::get<0>(raced);
  if (!connected) co_return connected.error();
  std::shared_ptr<ssh::Connection> conn = std::move(*connected);

  base::logf("connected to {} as {}, tunnel target {}", cfg.Server, base::quote(cfg.Name), cfg.Target);

  auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, refuseGlobalRequests(conn->globalRequests()), asio::detached);
  asio::co_spawn(executor, serveChannelOpens(self, conn->incomingChannels()), asio::detached);

  auto alive = keepalive(conn, timers);
  auto ended = conn->wait();
  auto first = co_await (std::move(alive) || std::move(ended));
  conn->close();
  co_return first.index() == 0 ? std::get<0>(first) : std::get<1>(first);
}

}  // namespace talvex::client
