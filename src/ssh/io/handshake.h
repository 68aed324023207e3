// The two ways a Connection comes to be: the server side over an accepted stream, the client side
// over a dialled one (or a channel of another connection). Each runs the transport's version
// exchange and key exchange, then user authentication, and returns the connection once
// authentication has succeeded; before that, any connection-protocol message from the peer ends it.
//
// The caller sets its own time limit by racing the handshake with a timer (`co_await (handshake ||
// timer)`): cancelling ends the handshake cleanly, closing the stream. On the server, a client that
// fails to authenticate (or leaves before it did) yields the ServerAuthError listing every
// rejection (ssh/auth/server_auth.h), for the log.
#pragma once

#include <memory>

#include <asio.hpp>

#include "base/error.h"
#include "ssh/io/config.h"
#include "ssh/io/connection.h"
#include "ssh/io/stream.h"

namespace talvex::ssh {

asio::awaitable<base::Result<std::shared_ptr<Connection>>> serverHandshake(std::unique_ptr<Stream> stream,
                                                                           ServerConfig config);
asio::awaitable<base::Result<std::shared_ptr<Connection>>> clientHandshake(std::unique_ptr<Stream> stream,
                                                                           ClientConfig config);

}  // namespace talvex::ssh
