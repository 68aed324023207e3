// One tunnel: the daemon asked for a channel to the local target. The target is dialled before the
// channel is accepted, so an unreachable target reaches the daemon as a refused channel and an
// accepted tunnel is already connected end to end. Bytes then flow both ways untouched, each
// direction half-closing on its own end of data.
#include <asio/experimental/awaitable_operators.hpp>

// See src/ssh/io/handshake.cpp: GCC 12 misreads Asio's coroutine-frame allocation.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "client/client.h"
#include "client/dial.h"
#include "ssh/io/channel.h"
#include "ssh/io/strand_call.h"
#include "ssh/wire/messages.h"

namespace talvex::client {

namespace {

// Room for up to four of a peer's 32 KiB packets per read: each pass of a copy loop has a fixed cost
// (a wake-up, a coroutine resumption, a system call), which larger chunks spread thinner.
constexpr size_t kCopyBuffer = 128 * 1024;

// Nothing may be asked on a tunnel.
asio::awaitable<void> refuseChannelRequests(ssh::ChannelRequests requests) {
  while (true) {
    auto request = co_await requests.next();
    if (!request) co_return;
    request->reply(false);
  }
}

// Target to daemon, until the target ends its side (or fails); then our end of data on the channel.
asio::awaitable<void> copyToChannel(ssh::Stream& target, ssh::Channel& channel) {
  std::vector<uint8_t> buffer(kCopyBuffer);
  while (true) {
    auto n = co_await target.readSome(buffer);
    if (!n || *n == 0) break;
    auto written = co_await channel.write(ssh::ByteView(buffer.data(), *n));
    if (!written) break;
  }
  co_await channel.closeWrite();
}

// Daemon to target, until the daemon's end of data; then the target's sending side is shut. A
// channel that fails instead (its connection is gone) can never carry the other direction either,
// so the target is closed outright, which also ends the copy waiting on it.
asio::awaitable<void> copyToTarget(ssh::Channel& channel, ssh::Stream& target) {
  std::vector<uint8_t> buffer(kCopyBuffer);
  while (true) {
    auto n = co_await channel.read(buffer);
    if (!n) {
      target.close();
      co_return;
    }
    if (*n == 0) break;
    auto written = co_await target.write(ssh::ByteView(buffer.data(), *n));
    if (!written) break;
  }
  co_await target.closeWrite();
}

}  // namespace

asio::awaitable<void> Client::handleTunnel(ssh::NewChannel open) {
  auto dialed = co_await dialWithin(cfg.Target, timers.targetDial, std::nullopt);
  if (!dialed) {
    open.reject(ssh::kOpenConnectFailed, fmt::format("dial {}: {}", cfg.Target, dialed.error().message()));
    co_return;
  }
  std::unique_ptr<ssh::Stream> target = std::move(*dialed);
  auto accepted = co_await open.accept();
  if (!accepted) {
    target->close();
    co_return;
  }
  std::shared_ptr<ssh::Channel> channel = std::move(*accepted);

  auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, refuseChannelRequests(channel->requests()), asio::detached);

  using namespace asio::experimental::awaitable_operators;
  auto up = copyToChannel(*target, *channel);
  auto down = copyToTarget(*channel, *target);
  co_await (std::move(up) && std::move(down));
  channel->close();
  target->close();
}

}  // namespace talvex::client
