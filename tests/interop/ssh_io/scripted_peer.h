// A client that says what a well-behaved one never would: our own Transport and ClientAuth driven
// by hand over a TCP socket, so a test can put any message on the wire at any point — a channel
// open before authentication, data past the window, a message only a server sends — and watch our
// server end the connection.
#pragma once

#include <memory>
#include <optional>
#include <string>

// Standard headers first: Asio decides on aligned allocation from macros they define.
#include <asio.hpp>

#include "base/error.h"
#include "ssh/keys/signer.h"
#include "ssh/transport/transport.h"

namespace talvex::testing {

class ScriptedClient {
 public:
  // Connects and completes the first key exchange.
  static asio::awaitable<base::Result<std::unique_ptr<ScriptedClient>>> connect(int port);

  // Authenticates as `user` with `signer`.
  asio::awaitable<base::Result<void>> authenticate(const std::string& user, ssh::SignerPtr signer);
  // Sends a message and writes out everything queued.
  asio::awaitable<base::Result<void>> send(ssh::ByteView payload);
  // The next message from the server; the error once the connection ends (a DISCONNECT's text).
  asio::awaitable<base::Result<ssh::Bytes>> next();

 private:
  ScriptedClient(asio::ip::tcp::socket socket, ssh::Transport transport);
  asio::awaitable<base::Result<void>> flush();
  asio::awaitable<base::Result<void>> readMore();

  asio::ip::tcp::socket socket_;
  ssh::Transport transport_;
};

}  // namespace talvex::testing
