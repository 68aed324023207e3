// The tasks of the daemon's listener: one per accepted connection (handleConn), which hands the
// authenticated connection to the handler of its role. Each role handler owns the connection from
// then on: it serves the channel opens and global requests, and closes the connection when done.
//
// Thread safety: each task runs on a strand of its own; the Server is shared read-only apart from
// its self-locking members.
#pragma once

#include <memory>
#include <string>

#include <asio.hpp>

#include "server/server.h"
#include "ssh/io/config.h"
#include "ssh/io/connection.h"

namespace talvex::server {

// Limiter check, handshake under the time limit, then the role's handler. Returns when the handler
// has returned.
asio::awaitable<void> handleConn(Server& server, asio::ip::tcp::socket socket,
                                 std::shared_ptr<const ssh::ServerConfig> config);

// A machine's connection: registered under `name` while it lasts, keepalives answered, channel
// opens refused, dropped after a silence. Runs on a strand (the connection's, from handleConn).
asio::awaitable<void> handleClient(Server& server, std::string name, std::shared_ptr<ssh::Connection> conn,
                                   ssh::IncomingChannels channels, ssh::GlobalRequests requests);

// An admin's connection.
asio::awaitable<void> handleAdmin(Server& server, std::shared_ptr<ssh::Connection> conn,
                                  ssh::IncomingChannels channels, ssh::GlobalRequests requests);

// A machine enrolling itself with the shared secret.
asio::awaitable<void> handleEnroll(Server& server, std::shared_ptr<ssh::Connection> conn,
                                   ssh::IncomingChannels channels, ssh::GlobalRequests requests);

}  // namespace talvex::server
