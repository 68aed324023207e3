// Dialling TCP for the tunnel client, with a time limit: the daemon (with keep-alive probes, so a
// connection whose peer vanished is noticed even while no keepalive request is due) and the local
// target of a tunnel. Errors read "dial HOST:PORT: reason", the form of the SSH library's own dialler.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <asio.hpp>

#include "base/error.h"
#include "ssh/io/stream.h"

namespace talvex::client {

// Connects to `address` ("host:port") within `limit`; with `keepAliveIdle`, TCP keep-alive probes
// start after that much silence. Runs a `||` race, so the caller must be on a strand.
asio::awaitable<base::Result<std::unique_ptr<ssh::Stream>>> dialWithin(std::string address,
                                                                        std::chrono::nanoseconds limit,
                                                                        std::optional<std::chrono::seconds> keepAliveIdle);

}  // namespace talvex::client
