// Admin connections as far as this build serves them: the admin logs in, but sessions and jumps
// are not offered yet, so every channel is refused as an unsupported type and every global request
// fails. The connection lasts until the admin's client leaves.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "server/handlers.h"
#include "ssh/wire/messages.h"

namespace talvex::server {

namespace {

asio::awaitable<void> refuseRequests(ssh::GlobalRequests requests) {
  while (true) {
    auto request = co_await requests.next();
    if (!request) co_return;
    request->reply(false);
  }
}

}  // namespace

asio::awaitable<void> handleAdmin(Server&, std::shared_ptr<ssh::Connection> conn, ssh::IncomingChannels channels,
                                  ssh::GlobalRequests requests) {
  auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, refuseRequests(std::move(requests)), asio::detached);
  while (true) {
    auto open = co_await channels.next();
    if (!open) break;
    open->reject(ssh::kOpenUnknownChannelType, "unsupported channel type");
  }
  conn->close();
}

}  // namespace talvex::server
