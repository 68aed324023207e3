// The engine's key exchange (RFC 4253 sections 7 and 8): KEXINIT and negotiation, the method's one
// round trip (KEXDH_INIT / KEXDH_REPLY, numbers 30 and 31 for every method), the server's host-key
// signature over H and the client's checks of it, key derivation, and NEWKEYS switching each
// direction on its own. Also where strict kex and ext-info are decided, both from the first KEXINIT.
#include <algorithm>

#include <openssl/rand.h>

#include "ssh/kex/exchange_hash.h"
#include "ssh/transport/algorithms.h"
#include "ssh/transport/ext_info.h"
#include "ssh/transport/transport.h"
#include "ssh/wire/messages.h"
#include "ssh/wire/reader.h"
#include "ssh/wire/writer.h"

namespace talvex::ssh {

namespace {

// Exact, case-sensitive match of a name in a list, used here both to spot the peer's KEXINIT
// markers and to find a host-key signer for the negotiated algorithm.
bool contains(const std::vector<std::string>& names, std::string_view name) {
  return std::ranges::find(names, name) != names.end();
}

// The byte budget for one direction under one key is the smaller of the cipher's own limit (from
// its name and block size) and the configured one. A configured 0 leaves the cipher's limit alone;
// a configured value larger than the cipher's limit is capped to it.
uint64_t byteLimit(std::string_view cipher, const PacketCipher& keyed, uint64_t configured) {
  uint64_t limit = rekeyByteLimit(cipher, keyed.blockSize());
  return configured != 0 ? std::min(limit, configured) : limit;
}

}  // namespace

// Queues our KEXINIT and moves to AwaitKexInit, which makes holding() true, so upper-layer sends
// are held from here on. It copies the shared offer, so the cookie and markers set below never
// touch the copy other connections share.
base::Result<void> Transport::startKex() {
  ourKexInit_ = *offer_;
  // A failed RAND_bytes is final and disconnects with KEY_EXCHANGE_FAILED rather than sending a
  // KEXINIT whose cookie is not random.
  if (RAND_bytes(ourKexInit_.cookie.data(), int(ourKexInit_.cookie.size())) != 1)
    return fail(kDisconnectKeyExchangeFailed, base::Error("ssh: no randomness for the KEXINIT cookie"));
  // completedKex_ is 0 only for the first exchange, so the ext-info and strict-kex markers appear
  // in one KEXINIT per connection.
  if (completedKex_ == 0) {
    // Markers count only in the first KEXINIT, so they are sent only there.
    const bool client = config_.role == Role::Client;
    // Each marker is appended after the real methods from the offer.
    ourKexInit_.kexAlgorithms.emplace_back(client ? kExtInfoClient : kExtInfoServer);
    if (config_.strictKex) ourKexInit_.kexAlgorithms.emplace_back(client ? kStrictKexClient : kStrictKexServer);
  }
  // The exact encoded bytes are kept because the exchange hash covers our KEXINIT payload as it
  // was sent.
  ourKexInitPayload_ = encodeKexInit(ourKexInit_);
  sealNow(ourKexInitPayload_);
  step_ = KexStep::AwaitKexInit;
  return {};
}

// A KEXINIT is accepted while Idle, when the peer starts a re-exchange, or in AwaitKexInit, when
// ours is already out. Once the method's round trip or NEWKEYS is pending, it is a protocol error.
base::Result<void> Transport::handleKexInit(ByteView payload, uint32_t sequence) {
  if (step_ == KexStep::AwaitKexReply || step_ == KexStep::AwaitNewKeys)
    return protocolError(base::Error("ssh: SSH_MSG_KEXINIT during a key exchange"));
  auto peer = parseKexInit(payload);
  if (!peer) return protocolError(peer.error());
  const bool client = config_.role == Role::Client;

  // Strict kex and ext-info are settled only before the first exchange completes; a re-exchange's
  // KEXINIT cannot turn them on or off.
  if (!keysReady_) {
    // Strict kex needs both our config and the peer's marker; the client looks for the server's
    // marker and the server for the client's.
    strict_ = config_.strictKex && contains(peer->kexAlgorithms, client ? kStrictKexServer : kStrictKexClient);
    // Under strict kex the peer's KEXINIT must have sequence 0, the first binary packet after the
    // identification lines; for example, an IGNORE sent ahead of it would give the KEXINIT
    // sequence 1 and fail here.
    if (strict_ && sequence != 0)
      return protocolError(base::Error("ssh: strict key exchange: SSH_MSG_KEXINIT was not the first packet"));
    // Recorded for the server only; installKeys reads it to decide whether to send EXT_INFO.
    if (!client) clientWantsExtInfo_ = contains(peer->kexAlgorithms, kExtInfoClient);
  }
  // The peer started a re-exchange: answer with ours before anything else of this exchange.
  if (step_ == KexStep::Idle) {
    // Our KEXINIT goes out before any reply this exchange produces, and startKex also rebuilds
    // ourKexInit_ for the negotiation below.
    if (auto ok = startKex(); !ok) return ok;
  }
  // Copied because the payload view lasts only for this call, while the exchange hash is computed
  // later.
  peerKexInitPayload_.assign(payload.begin(), payload.end());

  // negotiateAlgorithms takes the client's and the server's lists in that order whatever our role,
  // so the two are swapped here according to role.
  const KexInit& clientInit = client ? ourKexInit_ : *peer;
  const KexInit& serverInit = client ? *peer : ourKexInit_;
  auto chosen = negotiateAlgorithms(clientInit, serverInit);
  // No common algorithm in some category is final, with KEY_EXCHANGE_FAILED.
  if (!chosen) return fail(kDisconnectKeyExchangeFailed, chosen.error());
  negotiated_ = std::move(*chosen);
  // Set when the peer announced a guessed first kex packet and the guess does not match the
  // negotiation, so that packet is to be skipped; handleNewKeys clears it.
  ignoreGuessedPacket_ = peer->firstKexPacketFollows && guessWasWrong(clientInit, serverInit);
  // Our lists have done their part (the payload, which the exchange hash needs, is kept); an idle
  // connection should not carry them until the next exchange.
  ourKexInit_ = KexInit{};

  auto method = makeKeyExchange(negotiated_.kex);
  if (!method) return fail(kDisconnectKeyExchangeFailed, method.error());
  method_ = std::move(*method);
  // The server now waits for KEXDH_INIT and sends nothing more yet; the client goes on to send its
  // public value.
  step_ = KexStep::AwaitKexReply;
  if (!client) return {};

  // The client's ephemeral value is kept in clientPublic_ because the exchange hash in
  // handleKexdhReply needs it.
  auto ours = method_->start();
  if (!ours) return fail(kDisconnectKeyExchangeFailed, ours.error());
  clientPublic_ = std::move(*ours);
  Writer init;
  init.byte(kMsgKexdhInit);
  method_->writePublic(init, clientPublic_);
  sealNow(init.bytes());
  return {};
}

// Server side. subspan(1) skips the message byte, and expectEnd rejects trailing bytes after the
// public value.
base::Result<void> Transport::handleKexdhInit(ByteView payload) {
  Reader r(payload.subspan(1));
  auto clientPublic = method_->readPublic(r);
  if (!clientPublic) return protocolError(base::Error::wrap("ssh: parsing SSH_MSG_KEXDH_INIT: ", clientPublic.error()));
  if (auto end = r.expectEnd(); !end)
    return protocolError(base::Error::wrap("ssh: parsing SSH_MSG_KEXDH_INIT: ", end.error()));
  clientPublic_.assign(clientPublic->begin(), clientPublic->end());

  // The server's ephemeral value is made only now, after the client's value has been parsed, and
  // finish combines it with the client's value to give K.
  auto serverPublic = method_->start();
  if (!serverPublic) return fail(kDisconnectKeyExchangeFailed, serverPublic.error());
  auto sharedSecret = method_->finish(clientPublic_);
  if (!sharedSecret) return fail(kDisconnectKeyExchangeFailed, sharedSecret.error());

  // A missing signer here means no configured host key can sign the negotiated algorithm.
  const Signer* signer = hostKeySigner(negotiated_.hostKey);
  if (signer == nullptr)
    return fail(kDisconnectKeyExchangeFailed, base::Error(fmt::format("ssh: no host key for {}", negotiated_.hostKey)));
  PublicKeyPtr hostPublicKey = signer->publicKey();
  const Bytes& hostKeyBlob = hostPublicKey->blob();
  // The client is the peer here, so the client-side fields take the peer's version and KEXINIT and
  // the server-side fields take ours; handleKexdhReply fills the same fields with the roles
  // reversed, and both sides must produce the same H.
  Bytes hash = exchangeHash(*method_,
                            {.clientVersion = peerVersion(),
                             .serverVersion = ourVersion(),
                             .clientKexInit = peerKexInitPayload_,
                             .serverKexInit = ourKexInitPayload_,
                             .hostKeyBlob = hostKeyBlob,
                             .clientPublic = clientPublic_,
                             .serverPublic = *serverPublic},
                            *sharedSecret);
  // The signature is made for the negotiated algorithm name, not just the key type, so one RSA key
  // can sign as rsa-sha2-256 or ssh-rsa.
  auto signature = signer->sign(hash, negotiated_.hostKey);
  if (!signature)
    return fail(kDisconnectKeyExchangeFailed, base::Error::wrap("ssh: signing the exchange: ", signature.error()));

  Writer reply;
  reply.byte(kMsgKexdhReply).string(hostKeyBlob);
  method_->writePublic(reply, *serverPublic);
  reply.string(*signature);
  // The reply is sealed before installKeys, which then seals NEWKEYS, so both go out under the old
  // keys in that order.
  sealNow(reply.bytes());
  return installKeys(*sharedSecret, hash);
}

// Client side; it parses the host key blob, the server's public value and the signature, in that
// order, with nothing after them.
base::Result<void> Transport::handleKexdhReply(ByteView payload) {
  auto malformed = [&](const base::Error& error) {
    return protocolError(base::Error::wrap("ssh: parsing SSH_MSG_KEXDH_REPLY: ", error));
  };
  Reader r(payload.subspan(1));
  auto hostKeyBlob = r.string();
  if (!hostKeyBlob) return malformed(hostKeyBlob.error());
  auto serverPublic = method_->readPublic(r);
  if (!serverPublic) return malformed(serverPublic.error());
  auto signature = r.string();
  if (!signature) return malformed(signature.error());
  if (auto end = r.expectEnd(); !end) return malformed(end.error());

  auto hostKey = parsePublicKey(*hostKeyBlob);
  if (!hostKey) return fail(kDisconnectKeyExchangeFailed, base::Error::wrap("ssh: server host key: ", hostKey.error()));
  // The key inside the blob must be of the type the negotiated host-key algorithm implies, checked
  // before any signature work.
  if ((*hostKey)->type() != hostKeyTypeFor(negotiated_.hostKey)) {
    return fail(kDisconnectKeyExchangeFailed,
                base::Error(fmt::format("ssh: server sent a {} host key for the negotiated {}", (*hostKey)->type(),
                                        negotiated_.hostKey)));
  }
  // The algorithm inside the signature must be the negotiated one, or a server could fall back to
  // a weaker hash (ssh-rsa) than the one agreed (RFC 8332 section 3).
  Reader signatureReader(*signature);
  // A signature blob begins with its algorithm name as a string, which is read here without
  // parsing the rest.
  auto algorithm = signatureReader.text();
  if (!algorithm || *algorithm != negotiated_.hostKey) {
    return fail(kDisconnectKeyExchangeFailed,
                base::Error(fmt::format("ssh: host key signature is not of the negotiated {}", negotiated_.hostKey)));
  }

  auto sharedSecret = method_->finish(*serverPublic);
  if (!sharedSecret) return fail(kDisconnectKeyExchangeFailed, sharedSecret.error());
  Bytes hash = exchangeHash(*method_,
                            {.clientVersion = ourVersion(),
                             .serverVersion = peerVersion(),
                             .clientKexInit = ourKexInitPayload_,
                             .serverKexInit = peerKexInitPayload_,
                             .hostKeyBlob = *hostKeyBlob,
                             .clientPublic = clientPublic_,
                             .serverPublic = *serverPublic},
                            *sharedSecret);
  // The signature is checked over H computed from our own record of the exchange, so any change to
  // either KEXINIT, either version line or either public value makes it fail.
  if (auto ok = (*hostKey)->verify(hash, *signature); !ok)
    return fail(kDisconnectKeyExchangeFailed, base::Error::wrap("ssh: host key signature: ", ok.error()));

  // A re-exchange with the key already accepted needs no new decision; any other key does.
  if (!hostKey_ || !sameKey(*hostKey_, **hostKey)) {
    // A refusal from the caller's check disconnects with HOST_KEY_NOT_VERIFIABLE, not
    // KEY_EXCHANGE_FAILED.
    if (auto ok = config_.hostKeyCheck(**hostKey); !ok)
      return fail(kDisconnectHostKeyNotVerifiable, base::Error::wrap("ssh: host key refused: ", ok.error()));
  }
  // hostKey_ keeps the key from the first exchange; a later exchange does not replace it.
  if (!hostKey_) hostKey_ = std::move(*hostKey);
  return installKeys(*sharedSecret, hash);
}

base::Result<void> Transport::installKeys(const SecretBytes& sharedSecret, ByteView exchangeHash) {
  // The session id is H of the first exchange only; every later derivation reuses it while taking
  // the new H.
  if (sessionId_.empty()) sessionId_.assign(exchangeHash.begin(), exchangeHash.end());
  const EVP_MD* hash = method_->hash();
  auto derive = [&](char letter, size_t length) {
    return deriveKey(hash, sharedSecret, exchangeHash, letter, sessionId_, length);
  };
  // Each direction's key lengths come from its own cipher and MAC, since the two directions may
  // negotiate different ones.
  auto lengthsC2S = keyLengths(negotiated_.cipherClientToServer, negotiated_.macClientToServer);
  if (!lengthsC2S) return fail(kDisconnectKeyExchangeFailed, lengthsC2S.error());
  auto lengthsS2C = keyLengths(negotiated_.cipherServerToClient, negotiated_.macServerToClient);
  if (!lengthsS2C) return fail(kDisconnectKeyExchangeFailed, lengthsS2C.error());
  // RFC 4253 section 7.2: A-F are IV, key and MAC key, client to server then server to client.
  DirectionKeys clientToServer{derive('A', lengthsC2S->iv), derive('C', lengthsC2S->key),
                               derive('E', lengthsC2S->macKey)};
  DirectionKeys serverToClient{derive('B', lengthsS2C->iv), derive('D', lengthsS2C->key),
                               derive('F', lengthsS2C->macKey)};

  // Outgoing is client-to-server for the client and server-to-client for the server; the four
  // names below are picked by this role.
  const bool client = config_.role == Role::Client;
  const std::string& outCipher = client ? negotiated_.cipherClientToServer : negotiated_.cipherServerToClient;
  const std::string& outMac = client ? negotiated_.macClientToServer : negotiated_.macServerToClient;
  const std::string& inCipher = client ? negotiated_.cipherServerToClient : negotiated_.cipherClientToServer;
  const std::string& inMac = client ? negotiated_.macServerToClient : negotiated_.macClientToServer;
  auto sealing = makePacketCipher(outCipher, outMac, client ? clientToServer : serverToClient, CipherDirection::Seal);
  if (!sealing) return fail(kDisconnectKeyExchangeFailed, sealing.error());
  auto opening = makePacketCipher(inCipher, inMac, client ? serverToClient : clientToServer, CipherDirection::Open);
  if (!opening) return fail(kDisconnectKeyExchangeFailed, opening.error());

  // NEWKEYS is sealed before setCipher, so it travels under the old keys and every packet after it
  // under the new.
  const uint8_t newKeys[] = {kMsgNewKeys};
  sealNow(newKeys);
  sealer_.setCipher(std::move(*sealing));
  // Strict kex restarts the outgoing sequence numbers at 0 after NEWKEYS.
  if (strict_) sealer_.resetSequence();
  outgoingByteLimit_ = byteLimit(outCipher, sealer_.cipher(), config_.rekeyBytesLimit);
  // The incoming cipher is only staged; it takes effect when the peer's NEWKEYS arrives, since the
  // peer may still be sending under the old keys.
  nextOpener_ = std::move(*opening);
  nextOpenerCipher_ = inCipher;
  method_.reset();
  // AwaitNewKeys ends holding(), so flushHeld below can send the held messages. EXT_INFO is queued
  // before that, so it is the first packet under the new keys.
  step_ = KexStep::AwaitNewKeys;

  // RFC 8308 section 2.4: the server's EXT_INFO is the first packet under its first new keys.
  if (!client && completedKex_ == 0 && clientWantsExtInfo_)
    sealNow(encodeExtInfo({serverSigAlgsExtension(advertisedSignatureAlgorithms())}));
  return flushHeld();
}

// NEWKEYS is valid only after ours is out; the payload must be exactly the one message byte.
base::Result<void> Transport::handleNewKeys(ByteView payload) {
  if (step_ != KexStep::AwaitNewKeys) return protocolError(base::Error("ssh: unexpected SSH_MSG_NEWKEYS"));
  if (payload.size() != 1) return protocolError(base::Error("ssh: malformed SSH_MSG_NEWKEYS"));
  opener_.setCipher(std::move(nextOpener_));
  if (strict_) opener_.resetSequence();
  // The incoming budget is computed from the cipher just installed, mirroring what installKeys
  // does for the outgoing side.
  incomingByteLimit_ = byteLimit(nextOpenerCipher_, opener_.cipher(), config_.rekeyBytesLimit);
  step_ = KexStep::Idle;
  ++completedKex_;
  keysReady_ = true;
  ignoreGuessedPacket_ = false;
  // Given back, not just emptied: a fleet of idle connections would otherwise keep every KEXINIT.
  ourKexInitPayload_ = Bytes();
  // The KEXINIT payloads and the client's public value are needed only for H, which is already
  // computed.
  peerKexInitPayload_ = Bytes();
  clientPublic_ = Bytes();
  return {};
}

// Returns the first configured signer, in config order, whose algorithms include the name, or null
// if none does.
const Signer* Transport::hostKeySigner(std::string_view algorithm) const {
  for (const auto& signer : config_.hostKeys) {
    if (contains(signer->algorithms(), algorithm)) return signer.get();
  }
  return nullptr;
}

}  // namespace talvex::ssh
