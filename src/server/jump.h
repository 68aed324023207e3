// Tunnels into machines and the transparent jump. A tunnel is a "tunnel@talvex" channel the daemon
// opens on a machine's own connection; the machine's client answers it by connecting to its local
// target (normally its sshd), so the channel then carries that TCP stream unchanged. A jump splices
// an admin's "direct-tcpip" channel onto such a tunnel: the admin's SSH client speaks to the
// machine's sshd end to end and the daemon only relays bytes.
//
// Thread safety: every function may run on any strand; they share nothing but the registry, which
// locks itself.
#pragma once

#include <memory>
#include <string>

#include <asio.hpp>

#include "base/error.h"
#include "server/machine.h"
#include "server/server.h"
#include "ssh/connection/session_requests.h"
#include "ssh/io/channel.h"
#include "ssh/io/requests.h"

namespace talvex::server {

// Opens a tunnel on the machine's connection and waits, without a time limit, for the machine to
// answer (its client dials the target first). The error of a refusal carries the machine's reason
// and text. The caller owns the channel; requests the machine sends on it are refused.
asio::awaitable<base::Result<std::shared_ptr<ssh::Channel>>> openTunnel(const Machine& machine);

// Starts a task, on a strand of `executor`, that refuses every request the peer sends on `channel`
// until the channel closes: relayed channels carry bytes and nothing else.
void refuseRequestsOn(const std::shared_ptr<ssh::Channel>& channel, asio::any_io_executor executor);

// Relays bytes both ways between `a` and `b` until both directions have ended: each direction
// half-closes its own destination at its end of data, so one side's end never cuts the other short.
// Then closes a, then b.
asio::awaitable<void> pipeChannels(std::shared_ptr<ssh::Channel> a, std::shared_ptr<ssh::Channel> b);

// An admin's "direct-tcpip" open taken as a jump to the machine named by its host field (any letter
// case; the port is ignored). A machine that is not connected or outside the admin's reach rule
// (`allow`) is refused the same way; so is a tunnel the machine refuses. `admin` describes the admin
// for the log.
asio::awaitable<void> handleJump(Server& server, std::string admin, std::string allow, ssh::NewChannel open,
                                 ssh::DirectTcpip target);

}  // namespace talvex::server
