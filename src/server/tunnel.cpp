// Opening a tunnel on a machine's connection, and relaying bytes between two channels. The relay is
// a pair of copy loops, one per direction, each ending with an end of data on its own destination,
// so a half-closed stream (an scp that has sent its file, say) keeps flowing the other way. Nothing
// is added to or taken from the stream.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <asio/experimental/awaitable_operators.hpp>
#include <vector>

#include "server/jump.h"
#include "ssh/io/connection.h"
#include "ssh/wire/bytes.h"

namespace talvex::server {

namespace {

// Room for up to four of a peer's 32 KiB packets per read: every write is a hop to the other
// channel's connection, and the hops, not the copying, are what a relayed byte costs most (the
// benchmarks measured a third less CPU per GiB than with 32 KiB).
constexpr size_t kCopyBufferSize = 128 * 1024;

// The daemon asks nothing of a relayed channel and grants nothing: every request is refused.
asio::awaitable<void> refuseChannelRequests(ssh::ChannelRequests requests) {
  while (true) {
    auto request = co_await requests.next();
    if (!request) co_return;
    request->reply(false);
  }
}

asio::awaitable<void> copyThenCloseWrite(std::shared_ptr<ssh::Channel> from, std::shared_ptr<ssh::Channel> to) {
  std::vector<uint8_t> buffer(kCopyBufferSize);
  while (true) {
    auto got = co_await from->read(buffer);
    if (!got || *got == 0) break;
    auto written = co_await to->write(ssh::ByteView(buffer.data(), *got));
    if (!written) break;
  }
  auto ended = co_await to->closeWrite();
  (void)ended;
}

// One direction, run on the strand of the connection it reads from: reads need no hop, only writes.
asio::awaitable<void> copyFromOwnStrand(std::shared_ptr<ssh::Channel> from, std::shared_ptr<ssh::Channel> to) {
  auto strand = from->executor();
  co_await asio::co_spawn(strand, copyThenCloseWrite(std::move(from), std::move(to)), asio::use_awaitable);
}

}  // namespace

void refuseRequestsOn(const std::shared_ptr<ssh::Channel>& channel, asio::any_io_executor executor) {
  asio::co_spawn(asio::make_strand(executor), refuseChannelRequests(channel->requests()), asio::detached);
}

asio::awaitable<base::Result<std::shared_ptr<ssh::Channel>>> openTunnel(const Machine& machine) {
  if (!machine.Conn) co_return base::fail("machine has no connection");
  auto opened = co_await machine.Conn->openChannel("tunnel@talvex");
  if (!opened) co_return std::unexpected(opened.error());
  auto executor = co_await asio::this_coro::executor;
  refuseRequestsOn(*opened, executor);
  co_return *opened;
}

asio::awaitable<void> pipeChannels(std::shared_ptr<ssh::Channel> a, std::shared_ptr<ssh::Channel> b) {
  using namespace asio::experimental::awaitable_operators;
  co_await (copyFromOwnStrand(b, a) && copyFromOwnStrand(a, b));
  a->close();
  b->close();
}

}  // namespace talvex::server
