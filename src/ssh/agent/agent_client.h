// AgentClient: asks an SSH agent — the user's own over SSH_AUTH_SOCK, or an admin's forwarded to
// us over an "auth-agent@openssh.com" channel — for its identities and for signatures, over any
// Stream. The agent answers requests strictly in order, so requests are serialised: one is
// outstanding at a time and the others wait their turn.
//
// A failure of the stream or of the framing (a reply over the size cap, the agent hanging up
// mid-reply, a request interrupted by cancellation) leaves the conversation out of step, so the
// client closes its stream and every later request fails with AgentErrc::closed. A refusal
// (AgentErrc::refused) or a bad reply inside a well-framed message fails that request only.
//
// Cancellation (a `||` race with a timer) ends the request in progress with an error, never an
// exception.
//
// Thread safety: requests may be made from coroutines on any executor; the stream's operations
// run in the requesting coroutine, one request at a time. The client must outlive its requests
// (AgentSigner keeps it alive through a shared_ptr).
#pragma once

#include <atomic>
#include <memory>
#include <string_view>
#include <vector>

#include <asio.hpp>
#include <asio/experimental/concurrent_channel.hpp>

#include "base/error.h"
#include "ssh/agent/agent_protocol.h"
#include "ssh/io/stream.h"
#include "ssh/keys/public_key.h"
#include "ssh/wire/bytes.h"

namespace talvex::ssh {

class AgentClient {
 public:
  explicit AgentClient(std::unique_ptr<Stream> stream);
  ~AgentClient();
  AgentClient(const AgentClient&) = delete;
  AgentClient& operator=(const AgentClient&) = delete;

  // The agent's identities, in the agent's order, without the keys this library cannot parse.
  asio::awaitable<base::Result<std::vector<AgentIdentity>>> identities();

  // The SSH signature blob (string algorithm, string signature) the agent makes with `key` over
  // `data`. `algorithm` is a signature algorithm of the key (agentSignatureAlgorithms): for RSA
  // keys it picks the hash. The reply must name that algorithm. `key` and `data` are read before
  // the first suspension; only the views must be valid when the request starts.
  asio::awaitable<base::Result<Bytes>> sign(const PublicKey& key, ByteView data, std::string_view algorithm);

  // Closes the stream: later requests fail with AgentErrc::closed. Call it from where requests
  // are made; a request in progress then fails.
  void close();

 private:
  // Writes one framed request and reads the body of its reply, in turn with other requests.
  asio::awaitable<base::Result<Bytes>> exchange(Bytes request);
  asio::awaitable<base::Result<Bytes>> exchangeInTurn(const Bytes& request);
  asio::awaitable<base::Result<void>> readExactly(std::span<uint8_t> buffer);
  base::Error fail(base::Error error);

  std::unique_ptr<Stream> stream_;
  // Holds one token while a request is outstanding: a sender waits until the token is taken back.
  asio::experimental::concurrent_channel<void()> turn_;
  std::atomic<bool> closed_ = false;
};

}  // namespace talvex::ssh
