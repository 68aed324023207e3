// The machine's tunnel client: it keeps one outgoing SSH connection to the daemon, authenticated
// with the machine's key and pinned to the daemon's host key, proves it is alive with keepalive
// requests, and serves every tunnel the daemon opens by connecting it to the fixed local target.
// When the connection ends, for whatever reason, it reconnects, for ever, with backoff and jitter.
// The client opens no channels of its own and answers no requests: it only relays.
//
// Thread safety: a Client is read-only once built (set `timers` before starting it); its tasks
// share nothing mutable.
#pragma once

#include <memory>
#include <string>

#include <asio.hpp>

#include "base/error.h"
#include "client/timers.h"
#include "config/config.h"
#include "ssh/io/requests.h"
#include "ssh/keys/public_key.h"
#include "ssh/keys/signer.h"

namespace talvex::client {

// Our identification towards the daemon.
inline constexpr std::string_view kClientVersion = "SSH-2.0-talvex-client";

class Client;

// Builds a client. Reads the private key file once (a read failure is returned as the system
// reported it; a file that is not an unencrypted private key fails with "<path>: <parser's
// message>") and parses the daemon's host key from its authorized-key line (failing with "server
// host key: <message>"). `target` comes already defaulted.
base::Result<std::shared_ptr<Client>> New(std::string name, std::string server, std::string serverHostKey,
                                          std::string keyPath, std::string target);

class Client : public std::enable_shared_from_this<Client> {
 public:
  // The reconnect loop on an io_context of its own with one thread. Never returns.
  [[noreturn]] void Run();

  // Run's loop for a caller that brings its own io_context: start it on a strand (it races
  // operations against timers). Connections and tunnels made by the loop take their sockets, and so
  // their strand, from the loop's executor. It never completes; stopping the io_context ends it.
  asio::awaitable<void> reconnectLoop();

  // Name, daemon address, host key line, key path and target, as given to New.
  config::Config cfg;
  // The machine's key, for every connection.
  ssh::SignerPtr signer;
  // The only host key the daemon may present.
  ssh::PublicKeyPtr hostKey;
  // Time limits; only tests change them.
  Timers timers;

 private:
  Client() = default;
  friend base::Result<std::shared_ptr<Client>> New(std::string name, std::string server, std::string serverHostKey,
                                                   std::string keyPath, std::string target);

  // One connection's whole life, from dial to end; the error that ended it.
  asio::awaitable<base::Error> connectOnce();
  // Serves one "tunnel@talvex" channel to its end.
  asio::awaitable<void> handleTunnel(ssh::NewChannel open);

  // Takes every channel the daemon opens: tunnels each get a task of their own, anything else
  // is refused.
  static asio::awaitable<void> serveChannelOpens(std::shared_ptr<Client> self, ssh::IncomingChannels opens);
};

}  // namespace talvex::client
