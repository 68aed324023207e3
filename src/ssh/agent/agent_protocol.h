// The SSH agent protocol as bytes, without I/O (draft-miller-ssh-agent, OpenSSH's PROTOCOL.agent):
// the two requests a client needs — list the identities, sign with one of them — and the replies
// to them. Every agent message is framed as uint32 length, then a body whose first byte is the
// message number. A reply comes from a process we do not control (a forwarded agent is another
// machine's), so its length is capped before anything is allocated, its identity count is checked
// against the bytes that remain, and every reply must be consumed to its end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "ssh/keys/public_key.h"
#include "ssh/wire/bytes.h"

namespace talvex::ssh {

// Message numbers (draft-miller-ssh-agent section 5.1).
inline constexpr uint8_t kAgentFailure = 5;
inline constexpr uint8_t kAgentcRequestIdentities = 11;
inline constexpr uint8_t kAgentIdentitiesAnswer = 12;
inline constexpr uint8_t kAgentcSignRequest = 13;
inline constexpr uint8_t kAgentSignResponse = 14;
inline constexpr uint8_t kAgentExtensionFailure = 28;
// Failure replies of older agents (SSH2_AGENT_FAILURE, and ssh.com's), still refusals.
inline constexpr uint8_t kAgentLegacyFailure = 30;
inline constexpr uint8_t kAgentComFailure = 102;

// Sign-request flags choosing the hash of an RSA signature (section 5.5.1); none means ssh-rsa.
inline constexpr uint32_t kAgentRsaSha256 = 2;
inline constexpr uint32_t kAgentRsaSha512 = 4;

// The largest message body either side may send, as OpenSSH caps it.
inline constexpr size_t kAgentMaxMessage = 256 * 1024;
// The most identities one answer may list.
inline constexpr uint32_t kAgentMaxIdentities = 2048;

struct AgentIdentity {
  PublicKeyPtr key;
  std::string comment;
};

// The signature algorithms an agent can be asked for with `key`, preferred first, named as in a
// signature blob: for RSA keys and certificates rsa-sha2-512, rsa-sha2-256, ssh-rsa; for other
// certificates their embedded key's type; for the rest the key's own type.
std::vector<std::string> agentSignatureAlgorithms(const PublicKey& key);

// The sign-request flags for `algorithm`, which must be one of agentSignatureAlgorithms(key).
base::Result<uint32_t> agentSignFlags(const PublicKey& key, std::string_view algorithm);

// Framed requests, ready to write.
Bytes encodeIdentitiesRequest();
// byte SIGN_REQUEST, string key blob, string data, uint32 flags. Fails (badRequest) for an
// algorithm the key cannot sign with or a message over kAgentMaxMessage.
base::Result<Bytes> encodeSignRequest(const PublicKey& key, ByteView data, std::string_view algorithm);

// The body length announced by a 4-byte frame header: at least 1 (the message number), at most
// kAgentMaxMessage.
base::Result<size_t> agentMessageLength(ByteView header);

// An identities answer body (without its length). Keys this library cannot parse (a type it does
// not know, say) are left out: one odd key in an agent must not hide the others.
base::Result<std::vector<AgentIdentity>> parseIdentitiesAnswer(ByteView body);

// A sign response body: the SSH signature blob it carries, which must name `algorithm`.
base::Result<Bytes> parseSignResponse(ByteView body, std::string_view algorithm);

}  // namespace talvex::ssh
