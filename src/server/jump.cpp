// The transparent jump: an admin's "direct-tcpip" channel names a machine as its host, and the
// daemon splices it onto a tunnel into that machine. The tunnel is opened before the admin's channel
// is accepted, so every failure reaches the admin's SSH client as a refused channel with a reason
// it can print; a machine outside the admin's reach gets the very refusal of one that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include "base/log.h"
#include "base/quote.h"
#include "server/jump.h"
#include "server/reach_rule.h"
#include "ssh/wire/messages.h"

namespace talvex::server {

asio::awaitable<void> handleJump(Server& server, std::string admin, std::string allow, ssh::NewChannel open,
                                 ssh::DirectTcpip target) {
  MachinePtr machine = server.reg.Get(target.host);
  if (!machine || !nameAllowed(allow, machine->Name)) {
    open.reject(ssh::kOpenConnectFailed, fmt::format("no connected machine named {}", base::quote(target.host)));
    co_return;
  }
  auto tunnel = co_await openTunnel(*machine);
  if (!tunnel) {
    open.reject(ssh::kOpenConnectFailed,
                fmt::format("tunnel to {} failed: {}", base::quote(machine->Name), tunnel.error().message()));
    co_return;
  }
  auto accepted = co_await open.accept();
  if (!accepted) {
    (*tunnel)->close();
    co_return;
  }
  auto executor = co_await asio::this_coro::executor;
  refuseRequestsOn(*accepted, executor);
  base::logf("jump: {} -> {}", admin, machine->Name);
  co_await pipeChannels(*accepted, *tunnel);
}

}  // namespace talvex::server
