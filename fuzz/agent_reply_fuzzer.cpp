// Fuzzes the SSH agent reply decoders: a reply comes from whatever process answers on the agent
// socket, a forwarded agent included. The first four bytes are a frame header for the length check;
// the rest is one reply body, decoded both as an identities answer and as a sign response (for a
// signature algorithm the input's first byte picks).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_support.h"
#include "ssh/agent/agent_protocol.h"

using namespace talvex;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  static constexpr std::string_view kAlgorithms[] = {"ssh-ed25519", "rsa-sha2-512", "rsa-sha2-256", "ssh-rsa",
                                                     "ecdsa-sha2-nistp256"};
  if (auto length = ssh::agentMessageLength(ssh::ByteView(data, 4))) {
    fuzz::check(*length >= 1 && *length <= ssh::kAgentMaxMessage, "an agent frame length out of range");
  }
  ssh::ByteView body(data + 4, size - 4);
  if (auto identities = ssh::parseIdentitiesAnswer(body)) {
    fuzz::check(identities->size() <= ssh::kAgentMaxIdentities, "more identities than an answer may hold");
    for (const ssh::AgentIdentity& identity : *identities) {
      for (const std::string& algorithm : ssh::agentSignatureAlgorithms(*identity.key)) {
        fuzz::check(ssh::agentSignFlags(*identity.key, algorithm).has_value(), "no flags for a listed algorithm");
      }
    }
  }
  (void)ssh::parseSignResponse(body, kAlgorithms[data[0] % std::size(kAlgorithms)]);
  return 0;
}
