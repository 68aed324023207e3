// Encoding agent requests and decoding their replies.
#include "ssh/agent/agent_protocol.h"

#include <algorithm>

#include "ssh/agent/agent_error.h"
#include "ssh/keys/certificate.h"
#include "ssh/wire/reader.h"
#include "ssh/wire/writer.h"

namespace talvex::ssh {

namespace {

// The only type that has several signature algorithms, chosen by sign-request flags.
constexpr std::string_view kRsaType = "ssh-rsa";

// Each identity is at least two empty strings: the bound that keeps a count honest.
constexpr size_t kMinIdentityBytes = 8;

// The type that decides how a key signs: a certificate signs as the key it certifies.
std::string_view signingType(const PublicKey& key) {
  // A certificate's own type is not a key type that signs, so the certified key decides; an RSA
  // certificate then gets the RSA list below.
  if (const Certificate* certificate = asCertificate(key)) return certificate->key()->type();
  return key.type();
}

// Prefixes the body with its uint32 length; the one-byte identities request becomes 5 bytes: 00 00
// 00 01 then the message number.
Bytes frame(Writer body) {
  Writer out(4 + body.size());
  out.u32(uint32_t(body.size()));
  out.raw(body.bytes());
  return out.take();
}

bool isFailure(uint8_t type) {
  // Any of the four failure numbers is a refusal.
  return type == kAgentFailure || type == kAgentExtensionFailure || type == kAgentLegacyFailure ||
         type == kAgentComFailure;
}

// Keeps the reader's message as text but gives it the protocolError code.
base::Error malformed(std::string_view what, const base::Error& cause) {
  return agentError(AgentErrc::protocolError, fmt::format("malformed {}: {}", what, cause.message()));
}

// The message number of a reply, turning the failure replies into refusals and anything but
// `expected` into a protocol error. A failure reply has no contents (section 5.1).
base::Result<void> expectReply(Reader& in, uint8_t expected, std::string_view refusal) {
  auto type = in.byte();
  if (!type) return std::unexpected(agentError(AgentErrc::protocolError, "empty reply"));
  if (isFailure(*type)) {
    // A failure reply carrying bytes breaks the framing rule, so it is a protocol error rather
    // than a refusal.
    if (!in.atEnd()) return std::unexpected(agentError(AgentErrc::protocolError, "failure reply with contents"));
    return std::unexpected(agentError(AgentErrc::refused, std::string(refusal)));
  }
  if (*type != expected) {
    return std::unexpected(
        agentError(AgentErrc::protocolError, fmt::format("reply of type {} where {} was due", *type, expected)));
  }
  return {};
}

}  // namespace

std::vector<std::string> agentSignatureAlgorithms(const PublicKey& key) {
  std::string_view type = signingType(key);
  // Preferred first; ssh-rsa, whose hash is SHA-1, comes last.
  if (type == kRsaType) return {"rsa-sha2-512", "rsa-sha2-256", "ssh-rsa"};
  return {std::string(type)};
}

base::Result<uint32_t> agentSignFlags(const PublicKey& key, std::string_view algorithm) {
  const auto allowed = agentSignatureAlgorithms(key);
  // Rejects an algorithm the key cannot make, e.g. rsa-sha2-256 for a non-RSA key, before anything
  // reaches the agent.
  if (std::find(allowed.begin(), allowed.end(), algorithm) == allowed.end()) {
    return std::unexpected(
        agentError(AgentErrc::badRequest, fmt::format("a {} key cannot make {:?} signatures", key.type(), algorithm)));
  }
  if (algorithm == "rsa-sha2-512") return kAgentRsaSha512;
  if (algorithm == "rsa-sha2-256") return kAgentRsaSha256;
  // ssh-rsa and every non-RSA algorithm need no flag; the agent picks from the key.
  return 0u;
}

Bytes encodeIdentitiesRequest() {
  Writer body;
  body.byte(kAgentcRequestIdentities);
  return frame(std::move(body));
}

base::Result<Bytes> encodeSignRequest(const PublicKey& key, ByteView data, std::string_view algorithm) {
  auto flags = agentSignFlags(key, algorithm);
  if (!flags) return std::unexpected(flags.error());
  // Checked before building: the agent drops the connection on an oversized message.
  const size_t bodySize = 1 + 4 + key.blob().size() + 4 + data.size() + 4;
  if (bodySize > kAgentMaxMessage) {
    return std::unexpected(agentError(AgentErrc::badRequest,
                                      fmt::format("sign request of {} bytes exceeds {}", bodySize, kAgentMaxMessage)));
  }
  Writer body(bodySize);
  body.byte(kAgentcSignRequest).string(key.blob()).string(data).u32(*flags);
  return frame(std::move(body));
}

base::Result<size_t> agentMessageLength(ByteView header) {
  Reader in(header);
  auto length = in.u32();
  // Exactly four bytes must form the header; fewer or more is a bad header.
  if (!length || !in.atEnd()) return std::unexpected(agentError(AgentErrc::protocolError, "bad frame header"));
  // A body must hold at least its message number.
  if (*length == 0) return std::unexpected(agentError(AgentErrc::protocolError, "empty message"));
  // Checked before the caller allocates a buffer for the body, so an announced 4 GiB length costs
  // nothing.
  if (*length > kAgentMaxMessage) {
    return std::unexpected(
        agentError(AgentErrc::protocolError, fmt::format("message of {} bytes exceeds {}", *length, kAgentMaxMessage)));
  }
  return size_t(*length);
}

base::Result<std::vector<AgentIdentity>> parseIdentitiesAnswer(ByteView body) {
  Reader in(body);
  if (auto ok = expectReply(in, kAgentIdentitiesAnswer, "the agent refused to list its identities"); !ok) {
    return std::unexpected(ok.error());
  }
  auto count = in.u32();
  if (!count) return std::unexpected(malformed("identities answer", count.error()));
  // Each identity needs at least 8 bytes, so 40 remaining bytes allow at most 5; checking this
  // before reserve keeps a lying count from reserving a huge vector.
  if (*count > kAgentMaxIdentities || *count > in.remaining() / kMinIdentityBytes) {
    return std::unexpected(agentError(
        AgentErrc::protocolError, fmt::format("identities answer lists {} keys in {} bytes", *count, in.remaining())));
  }
  std::vector<AgentIdentity> identities;
  identities.reserve(*count);
  for (uint32_t i = 0; i < *count; ++i) {
    auto blob = in.string();
    if (!blob) return std::unexpected(malformed("identities answer", blob.error()));
    auto comment = in.text();
    if (!comment) return std::unexpected(malformed("identities answer", comment.error()));
    auto key = parsePublicKey(*blob);
    // The blob and comment were already read, so skipping an unknown key keeps the reader in step
    // with the following identities.
    if (!key) continue;
    identities.push_back({std::move(*key), std::string(*comment)});
  }
  // Bytes after the last identity mean the count and the contents disagree.
  if (auto end = in.expectEnd(); !end) return std::unexpected(malformed("identities answer", end.error()));
  return identities;
}

base::Result<Bytes> parseSignResponse(ByteView body, std::string_view algorithm) {
  Reader in(body);
  if (auto ok = expectReply(in, kAgentSignResponse, "the agent refused to sign"); !ok)
    return std::unexpected(ok.error());
  auto blob = in.string();
  if (!blob) return std::unexpected(malformed("sign response", blob.error()));
  // The sign response holds only the signature blob; anything after it is rejected.
  if (auto end = in.expectEnd(); !end) return std::unexpected(malformed("sign response", end.error()));
  Reader signature(*blob);
  auto named = signature.text();
  if (!named) return std::unexpected(malformed("signature", named.error()));
  // Only presence is checked; the signature bytes travel inside the returned blob.
  if (auto bytes = signature.string(); !bytes) return std::unexpected(malformed("signature", bytes.error()));
  // An agent that ignores the RSA flags answers with another hash; the server would refuse it.
  if (*named != algorithm) {
    return std::unexpected(agentError(
        AgentErrc::protocolError, fmt::format("agent made a {:?} signature where {:?} was asked", *named, algorithm)));
  }
  // Copies the whole blob, name and signature, since `body` is only a view.
  return Bytes(blob->begin(), blob->end());
}

}  // namespace talvex::ssh
