// Connection: an authenticated SSH connection, the same object for both roles once the handshake
// is done (handshake.h makes them). It carries what authentication established (user, permissions,
// session id), opens channels and sends global requests to the peer, and hands the application the
// peer's channel opens and global requests as awaitable streams.
//
// The connection ends on close(), on a protocol error, or when the peer leaves; then every channel
// is closed, every waiter wakes with the closing error, and wait() returns it. Destroying the last
// reference closes the connection too. Take items from both streams (incomingChannels and
// globalRequests) for as long as the connection lives, or the connection stalls once a few are
// queued: a NewChannel or GlobalRequest dropped unanswered answers itself with a refusal.
//
// Thread safety: every method may be called from coroutines on any executor; the connection lives
// on its own strand and the methods hop to it. The getters read values fixed at the handshake.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <asio.hpp>

#include "base/error.h"
#include "ssh/auth/server_auth.h"
#include "ssh/io/channel.h"
#include "ssh/io/requests.h"
#include "ssh/keys/public_key.h"
#include "ssh/transport/transport.h"
#include "ssh/wire/bytes.h"

namespace talvex::ssh {

// What the handshake established; fixed for the connection's life.
struct ConnectionInfo {
  Role role = Role::Server;
  std::string user;
  std::string remoteAddress;
  // Server role: what the authentication callback granted.
  Permissions permissions;
  // "publickey", "password" or "none".
  std::string authMethod;
  Bytes sessionId;
  std::string ourVersion;
  std::string peerVersion;
  // Client role: the server's verified host key.
  PublicKeyPtr hostKey;
};

class Connection {
 public:
  explicit Connection(std::shared_ptr<ConnectionCore> core);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  const ConnectionInfo& info() const { return info_; }
  Role role() const { return info_.role; }
  const std::string& user() const { return info_.user; }
  const std::string& remoteAddress() const { return info_.remoteAddress; }
  const Permissions& permissions() const { return info_.permissions; }
  const Bytes& sessionId() const { return info_.sessionId; }
  const std::string& peerVersion() const { return info_.peerVersion; }

  // Opens a channel of `type` with its type-specific data; waits for the peer's answer. A refusal
  // is an error from which openChannelRefusal() (ssh/connection/errors.h) recovers the reason code
  // and the peer's text. Cancelling the wait closes the channel if the peer accepts it later.
  asio::awaitable<base::Result<std::shared_ptr<Channel>>> openChannel(std::string_view type, ByteView extra = {});
  // A global request (RFC 4254 section 4). With wantReply, waits for the answer: (true, payload of
  // REQUEST_SUCCESS) or (false, empty); without, returns (false, empty) once sent.
  asio::awaitable<base::Result<std::pair<bool, Bytes>>> sendRequest(std::string_view type, bool wantReply,
                                                                    ByteView payload = {});

  IncomingChannels incomingChannels();
  GlobalRequests globalRequests();

  // Sends DISCONNECT ("by application") and ends the connection. Does not wait; repeatable.
  void close();
  // Waits for the end of the connection and returns the error that ended it (the same for every
  // caller); a cancelled wait returns the cancellation.
  asio::awaitable<base::Error> wait();

  // Starts a key re-exchange now (unless one is running).
  void requestRekey();
  // Key exchanges completed so far, the first included.
  asio::awaitable<base::Result<uint64_t>> keyExchangeCount();

  asio::any_io_executor executor() const;

 private:
  std::shared_ptr<ConnectionCore> core_;
  ConnectionInfo info_;
};

}  // namespace talvex::ssh
