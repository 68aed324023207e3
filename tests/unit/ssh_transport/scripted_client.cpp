// The step-by-step client.
#include "unit/ssh_transport/scripted_client.h"

#include <algorithm>

#include "ssh/kex/exchange_hash.h"
#include "ssh/kex/kex_init.h"
#include "ssh/kex/key_exchange.h"
#include "ssh/keys/public_key.h"
#include "ssh/transport/algorithms.h"
#include "ssh/wire/messages.h"
#include "ssh/wire/reader.h"
#include "ssh/wire/writer.h"

namespace talvex::ssh::testing {

namespace {
// Offered and used in both directions, with an empty MAC name, so no MAC key is derived.
constexpr std::string_view kCipher = "chacha20-poly1305@openssh.com";
}  // namespace

// A given sequence number replaces sendSequence_ for this seal only, but sendSequence_ still
// advances; the result is the server's verdict from receive.
base::Result<void> ScriptedClient::sendPacket(ByteView payload, std::optional<uint32_t> sequence) {
  Bytes wire;
  sealer_->seal(sequence.value_or(sendSequence_), payload, wire);
  ++sendSequence_;
  return server_.receive(wire);
}

base::Result<Bytes> ScriptedClient::readPacket() {
  // All pending server output is appended to inbound_ and marked consumed, so leftovers from an
  // earlier read stay first.
  ByteView out = server_.pendingOutput();
  inbound_.insert(inbound_.end(), out.begin(), out.end());
  server_.consumeOutput(out.size());
  size_t consumed = 0;
  // An error, or no whole packet yet, returns before anything is erased from inbound_.
  auto packet = opener_.open(inbound_, consumed);
  if (!packet) return std::unexpected(packet.error());
  if (!*packet) return base::fail("scripted client: the server has sent no whole packet");
  Bytes payload((*packet)->payload.begin(), (*packet)->payload.end());
  inbound_.erase(inbound_.begin(), inbound_.begin() + consumed);
  return payload;
}

base::Result<void> ScriptedClient::readServerVersion() {
  ByteView out = server_.pendingOutput();
  inbound_.insert(inbound_.end(), out.begin(), out.end());
  server_.consumeOutput(out.size());
  // The byte before the first LF is dropped as the CR; what follows the LF stays for readPacket.
  auto lf = std::ranges::find(inbound_, uint8_t('\n'));
  if (lf == inbound_.end()) return base::fail("scripted client: no version line from the server");
  serverVersion_.assign(inbound_.begin(), lf - 1);  // without CR LF
  inbound_.erase(inbound_.begin(), lf + 1);
  return {};
}

base::Result<void> ScriptedClient::sendKexInit(const ScriptedKex& options) {
  if (auto ok = sendRaw(asBytes("SSH-2.0-scripted\r\n")); !ok) return ok;
  // Cleared so lists from an earlier call do not carry over.
  ourInit_ = {};
  ourInit_.kexAlgorithms = options.kex;
  if (options.extInfo) ourInit_.kexAlgorithms.emplace_back(kExtInfoClient);
  if (options.strict) ourInit_.kexAlgorithms.emplace_back(kStrictKexClient);
  ourInit_.hostKeyAlgorithms = defaultClientAlgorithms().hostKey;
  ourInit_.ciphersClientToServer = ourInit_.ciphersServerToClient = {std::string(kCipher)};
  ourInit_.macsClientToServer = ourInit_.macsServerToClient = {"hmac-sha2-256-etm@openssh.com"};
  ourInit_.compressionClientToServer = ourInit_.compressionServerToClient = {"none"};
  ourInit_.firstKexPacketFollows = options.guessedPacket.has_value();
  // Kept encoded because the exchange hash covers this exact payload.
  ourKexInit_ = encodeKexInit(ourInit_);
  if (auto ok = sendPacket(ourKexInit_); !ok) return ok;
  // The guessed packet takes a sequence number too, shifting every later one by one.
  if (options.guessedPacket) return sendPacket(*options.guessedPacket);
  return {};
}

base::Result<void> ScriptedClient::handshake(const ScriptedKex& options) {
  if (auto ok = sendKexInit(options); !ok) return ok;
  if (auto ok = readServerVersion(); !ok) return ok;
  auto serverKexInit = readPacket();
  if (!serverKexInit) return std::unexpected(serverKexInit.error());
  auto serverInit = parseKexInit(*serverKexInit);
  if (!serverInit) return std::unexpected(serverInit.error());
  auto chosen = negotiateAlgorithms(ourInit_, *serverInit);
  if (!chosen) return std::unexpected(chosen.error());
  // Strict only when we asked for it and the server's KEXINIT names the server marker.
  bool strict = options.strict && std::ranges::find(serverInit->kexAlgorithms, kStrictKexServer) !=
                                      serverInit->kexAlgorithms.end();

  auto method = makeKeyExchange(chosen->kex);
  if (!method) return std::unexpected(method.error());
  auto clientPublic = (*method)->start();
  if (!clientPublic) return std::unexpected(clientPublic.error());
  Writer init;
  init.byte(kMsgKexdhInit);
  (*method)->writePublic(init, *clientPublic);
  if (auto ok = sendPacket(init.bytes()); !ok) return ok;

  auto reply = readPacket();
  if (!reply) return std::unexpected(reply.error());
  // Read in wire order: type, host key blob, server public value, signature.
  Reader r(*reply);
  auto type = r.byte();
  if (!type || *type != kMsgKexdhReply) return base::fail("scripted client: expected SSH_MSG_KEXDH_REPLY");
  auto hostKeyBlob = r.string();
  if (!hostKeyBlob) return std::unexpected(hostKeyBlob.error());
  auto serverPublic = (*method)->readPublic(r);
  if (!serverPublic) return std::unexpected(serverPublic.error());
  auto signature = r.string();
  if (!signature) return std::unexpected(signature.error());
  auto sharedSecret = (*method)->finish(*serverPublic);
  if (!sharedSecret) return std::unexpected(sharedSecret.error());
  // Covers both version lines, both KEXINIT payloads as sent, the host key blob and both public
  // values, with the shared secret.
  Bytes hash = exchangeHash(**method,
                            {.clientVersion = "SSH-2.0-scripted",
                             .serverVersion = serverVersion_,
                             .clientKexInit = ourKexInit_,
                             .serverKexInit = *serverKexInit,
                             .hostKeyBlob = *hostKeyBlob,
                             .clientPublic = *clientPublic,
                             .serverPublic = *serverPublic},
                            *sharedSecret);
  auto hostKey = parsePublicKey(*hostKeyBlob);
  if (!hostKey) return std::unexpected(hostKey.error());
  // A valid signature over our own hash shows the server hashed the same inputs; the key itself is
  // not checked against any list.
  if (auto ok = (*hostKey)->verify(hash, *signature); !ok) return ok;

  auto newKeys = readPacket();
  if (!newKeys) return std::unexpected(newKeys.error());
  if (*newKeys != Bytes{kMsgNewKeys}) return base::fail("scripted client: expected SSH_MSG_NEWKEYS");

  auto derive = [&](char letter, size_t length) {
    // The exchange hash also serves as the session id, as it does in a connection's first
    // exchange.
    return deriveKey((*method)->hash(), *sharedSecret, hash, letter, hash, length);
  };
  auto lengths = keyLengths(kCipher, "");
  if (!lengths) return std::unexpected(lengths.error());
  // Letters A and C give the client-to-server IV and key, B and D the server-to-client ones.
  DirectionKeys clientToServer{derive('A', lengths->iv), derive('C', lengths->key), {}};
  DirectionKeys serverToClient{derive('B', lengths->iv), derive('D', lengths->key), {}};
  auto sealing = makePacketCipher(kCipher, "", clientToServer, CipherDirection::Seal);
  auto opening = makePacketCipher(kCipher, "", serverToClient, CipherDirection::Open);
  if (!sealing || !opening) return base::fail("scripted client: making ciphers failed");

  const uint8_t newKeysPayload[] = {kMsgNewKeys};
  // Our NEWKEYS goes out under the old cipher and number; only then do the new sealer and opener
  // take over.
  if (auto ok = sendPacket(newKeysPayload); !ok) return ok;
  sealer_ = std::move(*sealing);
  // Example: KEXINIT 0, KEXDH_INIT 1, NEWKEYS 2 leave sendSequence_ at 3; strict mode sets it back
  // to 0.
  if (strict) sendSequence_ = 0;
  opener_.setCipher(std::move(*opening));
  // The server's first packet under its new key is then expected at number 0 too.
  if (strict) opener_.resetSequence();
  return {};
}

}  // namespace talvex::ssh::testing
