// Test helper: an agent in memory, behind a Stream, so AgentClient can be driven through every
// path without a process. By default it behaves like ssh-agent (lists its keys, signs with them,
// honouring the RSA flags); a test can make it refuse a key, answer every request with scripted
// bytes and then hang up, or never answer at all. It hands out its reply in chunks of a chosen
// size and yields before every read and write, so that concurrent requests really interleave, and
// it notes whether a request ever arrived while a reply was still unread.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio.hpp>

#include "ssh/io/stream.h"
#include "ssh/keys/signer.h"
#include "ssh/wire/bytes.h"

// GCC 12 misreads Asio's coroutine-frame allocation (see src/ssh/agent/agent_client.cpp).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace talvex::ssh::testing {

struct FakeAgent {
  // --- what it holds and how it behaves ---
  std::vector<std::pair<SignerPtr, std::string>> keys;  // identities with their comments
  std::vector<Bytes> refused;                           // key blobs it will not sign with
  std::optional<Bytes> scriptedReply;                   // sent (framing included) for any request
  bool hang = false;                                    // never answers
  size_t chunk = 1 << 20;                               // most bytes one readSome returns
  std::function<void()> onRequest;                      // called once each request is complete

  // --- what it saw ---
  int requests = 0;
  bool overlapped = false;  // a request arrived while a reply was unread
  bool closed = false;
  std::vector<uint32_t> signFlags;  // the flags of each sign request, in order

  // The reply ssh-agent would give to a request body.
  Bytes answer(ByteView body) const;
};

std::unique_ptr<Stream> makeFakeAgentStream(std::shared_ptr<FakeAgent> agent, asio::any_io_executor executor);

// Runs `task` on `io` to completion and returns its result.
template <typename T>
T runOn(asio::io_context& io, asio::awaitable<T> task) {
  auto future = asio::co_spawn(io, std::move(task), asio::use_future);
  io.restart();
  io.run();
  return future.get();
}

}  // namespace talvex::ssh::testing
