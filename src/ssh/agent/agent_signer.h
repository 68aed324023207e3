// AgentSigner: one of an agent's identities as a Signer for our client's public-key
// authentication. The private key stays in the agent; signAsync() asks the agent for each
// signature, and the synchronous sign() fails, since answering would mean blocking on a socket.
// agentSigners() turns the agent's identity list into signers, in the agent's order, which is
// the order a client offers them in.
//
// Thread safety: immutable; signAsync() from any executor (the AgentClient serialises requests).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <asio.hpp>

#include "base/error.h"
#include "ssh/agent/agent_client.h"
#include "ssh/agent/agent_protocol.h"
#include "ssh/agent/async_signer.h"
#include "ssh/keys/signer.h"

namespace talvex::ssh {

// The error sign() returns for an agent key.
inline constexpr std::string_view kAgentSignsAsynchronously =
    "ssh agent: agent keys sign asynchronously; use signWithSigner (ssh/agent/async_signer.h)";

class AgentSigner final : public Signer, public AsyncSigner {
 public:
  AgentSigner(std::shared_ptr<AgentClient> agent, AgentIdentity identity)
      : agent_(std::move(agent)), identity_(std::move(identity)) {}

  PublicKeyPtr publicKey() const override { return identity_.key; }
  // As for a key in memory: rsa-sha2-512, rsa-sha2-256, ssh-rsa for RSA keys and RSA
  // certificates, the key's own type (its certified key's type) for the rest.
  std::vector<std::string> algorithms() const override { return agentSignatureAlgorithms(*identity_.key); }
  base::Result<Bytes> sign(ByteView data, std::string_view algorithm) const override;
  asio::awaitable<base::Result<Bytes>> signAsync(ByteView data, std::string_view algorithm) const override;

  // The comment the agent holds for the key (often the file it was loaded from).
  const std::string& comment() const { return identity_.comment; }

 private:
  std::shared_ptr<AgentClient> agent_;
  AgentIdentity identity_;
};

// A signer for each identity the agent lists.
asio::awaitable<base::Result<std::vector<SignerPtr>>> agentSigners(std::shared_ptr<AgentClient> agent);

}  // namespace talvex::ssh
