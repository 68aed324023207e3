// What the hostile-peer tests share: a socket pair whose one end is the Stream our io layer runs
// over (counting what crosses it, so a test can see whether our side stopped reading or writing)
// and whose other end a HostilePeer drives by hand with our own Transport, free to put anything on
// the wire — raw packets, messages of the wrong role, altered bits, floods — and to stop reading.
//
// Coroutines here never use ASSERT_*; they hand results back to the test's thread.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// Standard headers first: Asio decides on aligned allocation from macros they define.
#include <asio.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include "base/error.h"
#include "ssh/io/config.h"
#include "ssh/io/connection.h"
#include "ssh/io/stream.h"
#include "ssh/keys/signer.h"
#include "ssh/transport/transport.h"

// See src/ssh/io/handshake.cpp: GCC 12 misreads Asio's coroutine-frame allocation.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace talvex::testing {

// An io_context on two threads, so the connection's strand discipline is really exercised.
class SafetyIo {
 public:
  SafetyIo();
  ~SafetyIo();
  asio::io_context& context() { return context_; }
  // Runs `task` on a strand of its own, as the daemon runs every connection: a `||` race is only
  // sound on a strand with Asio 1.22.
  template <typename T>
  T run(asio::awaitable<T> task) {
    return asio::co_spawn(asio::make_strand(context_), std::move(task), asio::use_future).get();
  }

 private:
  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// Races `task` with a timer: nullopt when the timer won, so a rule that is broken by waiting
// forever fails instead of hanging the suite.
template <typename T>
asio::awaitable<std::optional<T>> withTimeout(asio::awaitable<T> task, std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto result = co_await (std::move(task) || timer.async_wait(asio::use_awaitable));
  if (result.index() == 0) co_return std::move(std::get<0>(result));
  co_return std::nullopt;
}

// What crossed our side's stream, readable from any thread.
struct StreamCounters {
  std::atomic<uint64_t> bytesRead{0};
  std::atomic<uint64_t> bytesWritten{0};
};

struct Link {
  std::unique_ptr<ssh::Stream> ours;
  std::shared_ptr<StreamCounters> counters;
  asio::local::stream_protocol::socket peer;
};

Link makeLink(asio::io_context& context);

// A binary packet without encryption or MAC, as sent before the first NEWKEYS, with a chosen
// padding length (random padding of at least 4 bytes, aligned to 8, when nullopt).
ssh::Bytes plainPacket(ssh::ByteView payload, std::optional<uint8_t> padding = std::nullopt);

class HostilePeer {
 public:
  // The peer side of `socket` in `config.role` (a client's host-key check accepts anything when
  // unset). Nothing is sent yet: the Transport's identification and KEXINIT wait in output().
  static base::Result<std::unique_ptr<HostilePeer>> create(asio::local::stream_protocol::socket socket,
                                                           ssh::TransportConfig config);

  ssh::Transport& transport() { return transport_; }

  // Takes everything the Transport has queued (to send raw, altered or in pieces).
  ssh::Bytes takeOutput();
  asio::awaitable<base::Result<void>> writeRaw(ssh::ByteView bytes);
  // Writes out what the Transport has queued.
  asio::awaitable<base::Result<void>> flush();
  // Reads once from the socket, keeping the bytes from the Transport; how many came.
  asio::awaitable<base::Result<size_t>> readRaw();
  // Reads once from the socket into the Transport.
  asio::awaitable<base::Result<void>> readMore();
  // Runs the exchange until the first key exchange is done both ways.
  asio::awaitable<base::Result<void>> completeKex();
  asio::awaitable<base::Result<void>> send(ssh::ByteView payload);
  // The next message for the layers above the transport.
  asio::awaitable<base::Result<ssh::Bytes>> next();
  // Client role: authenticates as `user` with `signer`.
  asio::awaitable<base::Result<void>> authenticate(const std::string& user, ssh::SignerPtr signer);
  // Server role: answers the client's authentication, accepting any key it can prove.
  asio::awaitable<base::Result<void>> acceptAuthentication();
  // Reads (answering nothing) until the connection ends; the ending's text ("ssh: disconnect,
  // reason N: ..." when our side said why) or the raw read error.
  asio::awaitable<std::string> readUntilEnd();
  void close() { socket_.close(); }

 private:
  HostilePeer(asio::local::stream_protocol::socket socket, ssh::Transport transport);

  asio::local::stream_protocol::socket socket_;
  ssh::Transport transport_;
};

// A host key and a server configuration around it whose public-key callback is the one given.
ssh::ServerConfig serverConfig(ssh::PublicKeyCallback publicKey);
// A client configuration that authenticates as "mallory" with `signer` and trusts any host key.
ssh::ClientConfig clientConfig(ssh::SignerPtr signer);
ssh::SignerPtr newKey();
// A peer's transport configuration for `role`: a server gets a fresh host key.
ssh::TransportConfig peerConfig(ssh::Role role);

}  // namespace talvex::testing
