// Agent identities as signers.
#include "ssh/agent/agent_signer.h"

// GCC 12 pairs the aligned_alloc inside Asio's coroutine-frame operator new with the class's own
// operator delete (which frees it correctly) and warns; the pairing is Asio's and sound.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "ssh/agent/agent_error.h"

namespace talvex::ssh {

base::Result<Bytes> AgentSigner::sign(ByteView, std::string_view) const {
  return std::unexpected(base::Error(std::string(kAgentSignsAsynchronously), make_error_code(AgentErrc::badRequest)));
}

asio::awaitable<base::Result<Bytes>> AgentSigner::signAsync(ByteView data, std::string_view algorithm) const {
  // The agent (and this signer) stay alive until the request ends, whoever drops them meanwhile.
  std::shared_ptr<AgentClient> agent = agent_;
  PublicKeyPtr key = identity_.key;
  // As in AgentClient: cancellation comes back as an error, never as an exception at this await.
  const bool throwIfCancelled = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  auto signature = co_await agent->sign(*key, data, algorithm);
  co_await asio::this_coro::throw_if_cancelled(throwIfCancelled);
  co_return signature;
}

asio::awaitable<base::Result<std::vector<SignerPtr>>> agentSigners(std::shared_ptr<AgentClient> agent) {
  const bool throwIfCancelled = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  auto identities = co_await agent->identities();
  co_await asio::this_coro::throw_if_cancelled(throwIfCancelled);
  if (!identities) co_return std::unexpected(identities.error());
  std::vector<SignerPtr> signers;
  signers.reserve(identities->size());
  for (auto& identity : *identities) signers.push_back(std::make_shared<const AgentSigner>(agent, std::move(identity)));
  co_return signers;
}

}  // namespace talvex::ssh
