// Streams over sockets, and dialling: the listener and the tunnel client wrap the TCP sockets they
// accept or connect, with Nagle's algorithm off since SSH packets are already coalesced; a Unix
// socket (one end of a socket pair, say) serves the same way.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <asio.hpp>

#include "base/error.h"
#include "ssh/io/stream.h"

namespace talvex::ssh {

// Takes an open, connected socket. TCP_NODELAY is switched on.
std::unique_ptr<Stream> makeTcpStream(asio::ip::tcp::socket socket);
// Takes an open, connected Unix stream socket; `remoteAddress` names its peer.
std::unique_ptr<Stream> makeUnixStream(asio::local::stream_protocol::socket socket, std::string remoteAddress);

// Resolves "host:port" ("[::1]:22" for IPv6 literals) and connects to the first address that
// answers. Cancel it (e.g. race it with a timer) for a time limit.
asio::awaitable<base::Result<std::unique_ptr<Stream>>> dialTcp(asio::any_io_executor executor, std::string_view address);

// "host:port" split into its parts; brackets around an IPv6 host are removed.
base::Result<std::pair<std::string, std::string>> splitHostPort(std::string_view address);

// "ip:port", with brackets around IPv6 addresses.
std::string endpointText(const asio::ip::tcp::endpoint& endpoint);

}  // namespace talvex::ssh
