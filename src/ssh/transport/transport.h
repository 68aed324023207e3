// Transport: the SSH transport protocol engine (RFC 4253) for one connection, client or server. It
// does no I/O and knows no clock: the caller hands it the bytes read from the peer and writes out the
// bytes it produces, and it hands up the messages meant for the layers above (authentication and
// connection). Inside it runs the identification exchange, binary packets, KEXINIT and negotiation,
// the key-exchange methods with the server's host-key signature, NEWKEYS in each direction, rekeying
// started by either side or by the usage limits, OpenSSH's strict kex, and ext-info (RFC 8308).
//
// Lifecycle: create() queues our identification line and first KEXINIT at once. Feed every byte the
// peer sends to receive(), then drain nextMessage() and write pendingOutput(). Any error from
// receive() or send() is final: the engine has queued a DISCONNECT (write it out, then close) and
// every later call returns the same error.
//
// Thread safety: none inside. One Transport is used by one task at a time (the connection's
// strand); distinct Transports are independent.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/fifo_queue.h"
#include "ssh/kex/kex_init.h"
#include "ssh/kex/key_exchange.h"
#include "ssh/keys/public_key.h"
#include "ssh/keys/secret_bytes.h"
#include "ssh/keys/signer.h"
#include "ssh/transport/identification.h"
#include "ssh/transport/packet_stream.h"
#include "ssh/wire/bytes.h"

namespace talvex::ssh {

enum class Role { Client, Server };

// The client's decision on the server's host key, which has already proven possession of its
// private half by signing this exchange. An error refuses the key and fails the handshake.
using HostKeyCheck = std::function<base::Result<void>(const PublicKey& hostKey)>;

inline constexpr std::string_view kDefaultVersion = "SSH-2.0-talvex";

// The largest payload send() accepts: with padding and MAC it stays within the packet size every
// peer we know accepts (OpenSSH's and ours, kMaxIncomingPacketLength).
inline constexpr size_t kMaxOutgoingPayload = kMaxIncomingPacketLength - 1024;

struct TransportConfig {
  Role role = Role::Client;
  // Our identification line without CR LF; empty means kDefaultVersion.
  std::string version;
  // Server role: the host keys, at least one. The host-key algorithms offered are those these
  // signers can make.
  std::vector<SignerPtr> hostKeys;
  // Client role: required.
  HostKeyCheck hostKeyCheck;
  // Algorithm lists in preference order; empty means the role's default (algorithms.h). Every name
  // must be one this library implements.
  std::vector<std::string> kexAlgorithms;
  std::vector<std::string> hostKeyAlgorithms;
  std::vector<std::string> ciphers;
  std::vector<std::string> macs;
  // Starts a rekey after this many bytes in one direction under one key when it is sooner than the
  // cipher's own limit; 0 means the cipher's limit alone.
  uint64_t rekeyBytesLimit = 0;
  // Offer OpenSSH's strict key exchange. Only tests that need a lax peer turn it off.
  bool strictKex = true;
};

struct IncomingMessage {
  Bytes payload;      // message byte first
  uint32_t sequence;  // the packet's sequence number, for an SSH_MSG_UNIMPLEMENTED reply
};

class Transport {
 public:
  static base::Result<Transport> create(TransportConfig config);

  Transport(Transport&&) noexcept = default;
  Transport& operator=(Transport&&) noexcept = default;

  // Consumes bytes received from the peer: processes every complete packet among them and keeps at
  // most one partial packet for the next call. Messages for the layers above queue for
  // nextMessage(); replies the transport makes itself (UNIMPLEMENTED, our KEXINIT) queue as output.
  // Nothing here is bounded but by the input, so a caller drains both between reads and stops
  // reading while its output is not being written. Errors are final.
  base::Result<void> receive(ByteView data);
  // The same without a copy, for a reader that reads straight into the engine: inputSpace(n) is room
  // for n bytes after those buffered (valid until the next non-const call), and receiveAppended(k)
  // takes the first k of them as receive() would.
  std::span<uint8_t> inputSpace(size_t n);
  base::Result<void> receiveAppended(size_t n);

  // The next message for the layers above, in arrival order: SERVICE_REQUEST (server role),
  // SERVICE_ACCEPT (client role) and everything numbered 50 and up.
  std::optional<IncomingMessage> nextMessage();

  // Sends a message of the layers above (message byte first). While a key exchange we took part in
  // has not yet reached our NEWKEYS the payload is held and sent in order afterwards; heldBytes()
  // tells how much memory the held messages take, for backpressure. Messages the transport owns (DISCONNECT, KEXINIT,
  // NEWKEYS, the kex methods' 30-49) are refused.
  base::Result<void> send(ByteView payload);
  size_t heldBytes() const { return heldBytes_; }

  // Bytes to write to the peer, valid until the next non-const call; consumeOutput(n) drops the
  // first n once written.
  ByteView pendingOutput() const { return ByteView(output_).subspan(outputStart_); }
  void consumeOutput(size_t n);
  // Takes all the pending output at once, without a copy: it is swapped into `buffer`, whose old
  // storage the engine keeps for what it seals next.
  void takeOutput(Bytes& buffer);
  // Gives back the memory of the input and output buffers when they are empty, for a connection
  // gone quiet: what a burst of traffic grew them to is not kept while it idles.
  void releaseIdleBuffers();

  // Starts a key re-exchange unless one is running or the first one has not finished.
  void requestRekey();

  // Queues a DISCONNECT and ends the engine: later calls fail.
  void disconnect(uint32_t reason, std::string_view message);

  Role role() const { return config_.role; }
  // The first key exchange has completed in both directions.
  bool keysReady() const { return keysReady_; }
  bool kexInProgress() const { return step_ != KexStep::Idle; }
  // Key exchanges completed so far, the first one included.
  uint64_t completedKexCount() const { return completedKex_; }
  // H of the first key exchange; empty before it.
  const Bytes& sessionId() const { return sessionId_; }
  const std::string& ourVersion() const { return config_.version; }
  // The peer's identification line without CR LF; empty until received.
  const std::string& peerVersion() const { return identification_.version(); }
  // What the latest key exchange chose (empty names before the first KEXINITs crossed).
  const NegotiatedAlgorithms& algorithms() const { return negotiated_; }
  // Whether strict kex is in force (both sides offered it in their first KEXINIT).
  bool strictKex() const { return strict_; }
  // Client role: the server's host key as verified in the first key exchange; null before.
  const PublicKeyPtr& hostKey() const { return hostKey_; }
  // Server role: the client's first KEXINIT listed "ext-info-c" (so it received our EXT_INFO).
  bool clientWantsExtInfo() const { return clientWantsExtInfo_; }
  // Client role: the "server-sig-algs" list of the server's EXT_INFO, when one arrived.
  const std::optional<std::vector<std::string>>& serverSigAlgs() const { return serverSigAlgs_; }
  // The error that ended the engine, if one did.
  const base::Error* failure() const { return failure_ ? &*failure_ : nullptr; }

 private:
  enum class KexStep {
    Idle,           // no exchange running
    AwaitKexInit,   // our KEXINIT is out, the peer's has not arrived
    AwaitKexReply,  // both KEXINITs seen: the server awaits KEXDH_INIT, the client KEXDH_REPLY
    AwaitNewKeys,   // our NEWKEYS is out, the peer's has not arrived
  };

  explicit Transport(TransportConfig config);

  // --- packets (transport.cpp) ---
  base::Result<void> receivePackets();
  // Drops the first n received bytes, moving what follows them to the front.
  void dropInput(size_t n);
  base::Result<void> dispatch(ByteView payload, uint32_t sequence);
  base::Result<void> handleTransportMessage(ByteView payload, uint32_t sequence);
  // Messages other than the transport's own need the first exchange done and the peer outside one.
  base::Result<void> checkPeerMayTalk(uint8_t type);
  base::Result<void> handleDisconnect(ByteView payload);
  base::Result<void> handleExtInfo(ByteView payload);
  void sealNow(ByteView payload);
  base::Result<void> flushHeld();
  // Starts a key re-exchange when a direction's key has carried as much as it may.
  base::Result<void> checkRekeyLimits();
  bool holding() const { return step_ == KexStep::AwaitKexInit || step_ == KexStep::AwaitKexReply; }
  // Records `error` as final, queues a DISCONNECT with `reason` and returns the error.
  std::unexpected<base::Error> fail(uint32_t reason, base::Error error);
  std::unexpected<base::Error> protocolError(base::Error error);
  template <typename... A>
  std::unexpected<base::Error> protocolErrorf(fmt::format_string<A...> format, A&&... args) {
    return protocolError(base::Error(fmt::format(format, std::forward<A>(args)...)));
  }

  // --- key exchange (transport_kex.cpp) ---
  base::Result<void> startKex();
  base::Result<void> handleKexInit(ByteView payload, uint32_t sequence);
  base::Result<void> handleKexdhInit(ByteView payload);
  base::Result<void> handleKexdhReply(ByteView payload);
  base::Result<void> handleNewKeys(ByteView payload);
  // Derives both directions' keys from K and H, sends NEWKEYS and switches the outgoing direction.
  base::Result<void> installKeys(const SecretBytes& sharedSecret, ByteView exchangeHash);
  const Signer* hostKeySigner(std::string_view algorithm) const;

  TransportConfig config_;
  // Our lists (cookie and markers are added per KEXINIT); connections made with the same settings
  // share one copy.
  std::shared_ptr<const KexInit> offer_;

  IdentificationReader identification_;
  PacketSealer sealer_;
  PacketOpener opener_;
  // Received bytes not yet processed, input_[0, inputUsed_): at most one partial packet between
  // calls. The rest of input_ is room for the next read.
  Bytes input_;
  size_t inputUsed_ = 0;
  Bytes output_;
  size_t outputStart_ = 0;
  base::FifoQueue<IncomingMessage> incoming_;
  // Each held message is charged what it costs in memory, not just its payload, so a flood of tiny
  // replies during a key exchange reaches the caller's backpressure limit as soon as big ones would.
  static constexpr size_t kHeldMessageOverhead = 64;
  base::FifoQueue<Bytes> held_;
  size_t heldBytes_ = 0;
  std::optional<base::Error> failure_;

  // Key exchange state.
  KexStep step_ = KexStep::Idle;
  uint64_t completedKex_ = 0;
  bool keysReady_ = false;
  bool strict_ = false;
  bool ignoreGuessedPacket_ = false;
  KexInit ourKexInit_;
  Bytes ourKexInitPayload_;
  Bytes peerKexInitPayload_;
  NegotiatedAlgorithms negotiated_;
  std::unique_ptr<KeyExchange> method_;
  Bytes clientPublic_;  // the client's ephemeral public value (client role: ours)
  std::unique_ptr<PacketCipher> nextOpener_;  // the incoming cipher that NEWKEYS from the peer switches to
  std::string nextOpenerCipher_;
  uint64_t outgoingByteLimit_ = 0;
  uint64_t incomingByteLimit_ = 0;
  Bytes sessionId_;
  PublicKeyPtr hostKey_;
  bool clientWantsExtInfo_ = false;
  std::optional<std::vector<std::string>> serverSigAlgs_;
};

}  // namespace talvex::ssh
