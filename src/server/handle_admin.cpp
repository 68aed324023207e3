// An admin's connection for its whole life: the admin is logged in and out, global requests are
// refused, and each channel the admin opens is routed by its type — a "session" becomes an admin
// session (the list and revoke commands, the menu), a "direct-tcpip" becomes a jump to a machine,
// anything else is refused. Sessions and jumps run on tasks of their own, so one connection can
// hold several at once.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include "base/log.h"
#include "base/quote.h"
#include "server/admin_session.h"
#include "server/handlers.h"
#include "server/jump.h"
#include "ssh/connection/session_requests.h"
#include "ssh/io/strand_call.h"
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

// A strand of its own for a task started from `executor`, which is normally the connection task's
// strand: a strand nested in that one would queue every session and jump of the connection behind
// one another, and a session blocked on the key files' lock would hold up all of them.
asio::any_io_executor taskStrand(const asio::any_io_executor& executor) {
  if (auto* strand = ssh::executorAs<ssh::Strand>(executor)) return asio::make_strand(strand->get_inner_executor());
  return asio::make_strand(executor);
}

std::string property(const ssh::Permissions& permissions, const std::string& key) {
  auto found = permissions.find(key);
  return found == permissions.end() ? std::string() : found->second;
}

// Writes the farewell however the handler is left.
struct LogoutLine {
  std::string admin;
  ~LogoutLine() { base::logf("admin disconnected: {}", admin); }
};

}  // namespace

asio::awaitable<void> handleAdmin(Server& server, std::shared_ptr<ssh::Connection> conn, ssh::IncomingChannels channels,
                                  ssh::GlobalRequests requests) {
  const std::string allow = property(conn->permissions(), "allow");
  const std::string admin = fmt::format("{} (key {}, from {})", conn->user(),
                                        base::quote(property(conn->permissions(), "name")), conn->remoteAddress());
  base::logf("admin connected: {}", admin);
  LogoutLine logout{admin};

  auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(taskStrand(executor), refuseRequests(std::move(requests)), asio::detached);
  while (true) {
    auto open = co_await channels.next();
    if (!open) break;
    if (open->type() == "session") {
      asio::co_spawn(taskStrand(executor), handleAdminSession(server, conn, std::move(*open)), asio::detached);
    } else if (open->type() == "direct-tcpip") {
      auto target = ssh::DirectTcpip::decode(open->extraData());
      if (!target) {
        open->reject(ssh::kOpenConnectFailed, "bad direct-tcpip payload");
        continue;
      }
      asio::co_spawn(taskStrand(executor), handleJump(server, admin, allow, std::move(*open), std::move(*target)),
                     asio::detached);
    } else {
      open->reject(ssh::kOpenUnknownChannelType, "unsupported channel type");
    }
  }
  conn->close();
}

}  // namespace talvex::server
