// The engine's packet side: creation and configuration checks, the identification exchange, framing
// of the incoming stream, the dispatch of every message by number and kex state, output and held
// payloads, and the rekey limits. The key exchange itself is in transport_kex.cpp.
#include "ssh/transport/transport.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "base/quote.h"
#include "ssh/transport/algorithms.h"
#include "ssh/transport/ext_info.h"
#include "ssh/wire/messages.h"
#include "ssh/wire/reader.h"
#include "ssh/wire/writer.h"

namespace talvex::ssh {

namespace {

// Once this much written output sits in front of the unwritten rest, it is dropped from the buffer.
constexpr size_t kOutputCompactThreshold = 64 * 1024;

using Names = std::vector<std::string>;

bool contains(const Names& names, std::string_view name) { return std::ranges::find(names, name) != names.end(); }

// `given` when set, else `defaults`; every name must be in `known`.
base::Result<Names> chooseList(std::string_view what, const Names& given, const Names& defaults, const Names& known) {
  const Names& list = given.empty() ? defaults : given;
  for (const auto& name : list) {
    if (!contains(known, name)) return base::failf("ssh: unsupported {} algorithm {}", what, base::quote(name));
  }
  return list;
}

// The offer as a shared copy: the same as the last one made (a daemon's connections all make the
// same), or a new one that later connections may share.
std::shared_ptr<const KexInit> shareOffer(KexInit offer) {
  static std::mutex mutex;
  static std::shared_ptr<const KexInit> last;
  std::lock_guard lock(mutex);
  if (!last || *last != offer) last = std::make_shared<const KexInit>(std::move(offer));
  return last;
}

}  // namespace

Transport::Transport(TransportConfig config)
    : config_(std::move(config)), identification_(config_.role == Role::Client) {}

base::Result<Transport> Transport::create(TransportConfig config) {
  if (config.version.empty()) config.version = kDefaultVersion;
  if (auto ok = checkOwnVersion(config.version); !ok) return std::unexpected(ok.error());

  const bool server = config.role == Role::Server;
  const AlgorithmLists& defaults = server ? defaultServerAlgorithms() : defaultClientAlgorithms();
  auto kex = chooseList("key exchange", config.kexAlgorithms, defaults.kex, supportedKeyExchanges());
  if (!kex) return std::unexpected(kex.error());
  auto ciphers = chooseList("cipher", config.ciphers, defaults.ciphers, supportedCiphers());
  if (!ciphers) return std::unexpected(ciphers.error());
  auto macs = chooseList("MAC", config.macs, defaults.macs, supportedMacs());
  if (!macs) return std::unexpected(macs.error());

  Names hostKeyAlgorithms;
  if (server) {
    if (config.hostKeys.empty()) return base::fail("ssh: a server needs at least one host key");
    auto allowed = chooseList("host key", config.hostKeyAlgorithms, defaults.hostKey,
                              defaultClientAlgorithms().hostKey);
    if (!allowed) return std::unexpected(allowed.error());
    std::vector<Names> signerAlgorithms;
    for (const auto& signer : config.hostKeys) {
      if (!signer) return base::fail("ssh: empty host key");
      signerAlgorithms.push_back(signer->algorithms());
    }
    hostKeyAlgorithms = serverHostKeyAlgorithms(signerAlgorithms, *allowed);
    if (hostKeyAlgorithms.empty()) return base::fail("ssh: no host-key algorithm fits the configured host keys");
  } else {
    if (!config.hostKeyCheck) return base::fail("ssh: a client needs a host-key check");
    auto allowed = chooseList("host key", config.hostKeyAlgorithms, defaults.hostKey, defaults.hostKey);
    if (!allowed) return std::unexpected(allowed.error());
    hostKeyAlgorithms = std::move(*allowed);
  }

  Transport t(std::move(config));
  KexInit offer;
  offer.kexAlgorithms = std::move(*kex);
  offer.hostKeyAlgorithms = std::move(hostKeyAlgorithms);
  offer.ciphersClientToServer = offer.ciphersServerToClient = std::move(*ciphers);
  offer.macsClientToServer = offer.macsServerToClient = std::move(*macs);
  offer.compressionClientToServer = offer.compressionServerToClient = {"none"};
  t.offer_ = shareOffer(std::move(offer));

  // Both the identification line and the first KEXINIT go out without waiting for the peer's.
  Writer line;
  line.raw(t.config_.version).raw("\r\n");
  t.output_ = line.take();
  if (auto ok = t.startKex(); !ok) return std::unexpected(ok.error());
  return t;
}

base::Result<void> Transport::receive(ByteView data) {
  auto space = inputSpace(data.size());
  std::copy(data.begin(), data.end(), space.begin());
  return receiveAppended(data.size());
}

std::span<uint8_t> Transport::inputSpace(size_t n) {
  if (input_.size() < inputUsed_ + n) input_.resize(inputUsed_ + n);
  return std::span(input_).subspan(inputUsed_, n);
}

base::Result<void> Transport::receiveAppended(size_t n) {
  if (failure_) return std::unexpected(*failure_);
  inputUsed_ += n;
  if (!identification_.done()) {
    // Until the peer's line is complete the reader keeps every byte it is given, so the new bytes
    // are all there is; those after the line are the first packets.
    auto used = identification_.feed(ByteView(input_).first(inputUsed_));
    if (!used) return fail(kDisconnectProtocolError, used.error());
    dropInput(*used);
    if (!identification_.done()) return {};
  }
  return receivePackets();
}

base::Result<void> Transport::receivePackets() {
  size_t offset = 0;
  while (true) {
    size_t consumed = 0;
    auto packet = opener_.open(std::span(input_).first(inputUsed_).subspan(offset), consumed);
    // Under negotiated keys any failure to open a packet means the bytes were altered.
    if (!packet) return fail(opener_.keyed() ? kDisconnectMacError : kDisconnectProtocolError, packet.error());
    if (!*packet) break;
    offset += consumed;
    if (auto ok = dispatch((*packet)->payload, (*packet)->sequence); !ok) return ok;
    if (auto ok = checkRekeyLimits(); !ok) return ok;
  }
  dropInput(offset);
  return {};
}

base::Result<void> Transport::dispatch(ByteView payload, uint32_t sequence) {
  if (payload.empty()) return protocolError(base::Error("ssh: empty packet"));
  const uint8_t type = payload[0];
  if (ignoreGuessedPacket_) {
    // The peer's guess of the kex method was wrong, so the packet it sent on that guess is void
    // (RFC 4253 section 7.1).
    ignoreGuessedPacket_ = false;
    if (type >= 30 && type <= 49) return {};
  }
  if (type < 50) return handleTransportMessage(payload, sequence);
  if (auto ok = checkPeerMayTalk(type); !ok) return ok;
  incoming_.push_back({Bytes(payload.begin(), payload.end()), sequence});
  return {};
}

base::Result<void> Transport::handleTransportMessage(ByteView payload, uint32_t sequence) {
  const uint8_t type = payload[0];
  const bool server = config_.role == Role::Server;
  switch (type) {
    case kMsgDisconnect:
      return handleDisconnect(payload);
    case kMsgKexInit:
      return handleKexInit(payload, sequence);
    case kMsgNewKeys:
      return handleNewKeys(payload);
    case kMsgKexdhInit:
      if (server && step_ == KexStep::AwaitKexReply) return handleKexdhInit(payload);
      break;
    case kMsgKexdhReply:
      if (!server && step_ == KexStep::AwaitKexReply) return handleKexdhReply(payload);
      break;
    default:
      break;
  }
  if (strict_ && !keysReady_)
    return protocolErrorf("ssh: strict key exchange: unexpected {} in the first key exchange", messageName(type));
  if (type >= 30 && step_ != KexStep::Idle)
    return protocolErrorf("ssh: unexpected {} during a key exchange", messageName(type));

  switch (type) {
    case kMsgIgnore:
    case kMsgDebug:
    case kMsgUnimplemented:
      return {};
    case kMsgServiceRequest:
    case kMsgServiceAccept:
      if ((type == kMsgServiceRequest) != server)
        return protocolErrorf("ssh: the {} sent {}", server ? "client" : "server", messageName(type));
      if (auto ok = checkPeerMayTalk(type); !ok) return ok;
      incoming_.push_back({Bytes(payload.begin(), payload.end()), sequence});
      return {};
    case kMsgExtInfo:
      if (auto ok = checkPeerMayTalk(type); !ok) return ok;
      return handleExtInfo(payload);
    default: {
      // Numbers of the transport range we do not handle get the answer RFC 4253 section 11.4 asks for.
      Writer reply;
      reply.byte(kMsgUnimplemented).u32(sequence);
      sealNow(reply.bytes());
      return {};
    }
  }
}

base::Result<void> Transport::checkPeerMayTalk(uint8_t type) {
  if (!keysReady_) return protocolErrorf("ssh: {} before the first key exchange completed", messageName(type));
  // Between its KEXINIT and its NEWKEYS a peer may send only transport messages (RFC 4253 section 7.1).
  if (step_ == KexStep::AwaitKexReply || step_ == KexStep::AwaitNewKeys)
    return protocolErrorf("ssh: {} during a key exchange", messageName(type));
  return {};
}

base::Result<void> Transport::handleDisconnect(ByteView payload) {
  Reader r(payload.subspan(1));
  auto reason = r.u32();
  auto description = r.text();
  // The peer has gone: nothing is sent back.
  if (!reason || !description) failure_ = base::Error("ssh: disconnect: malformed SSH_MSG_DISCONNECT");
  else failure_ = base::Error(fmt::format("ssh: disconnect, reason {}: {}", *reason, *description));
  return std::unexpected(*failure_);
}

base::Result<void> Transport::handleExtInfo(ByteView payload) {
  auto extensions = parseExtInfo(payload);
  if (!extensions) return protocolError(extensions.error());
  if (config_.role == Role::Server) return {};
  auto sigAlgs = findServerSigAlgs(*extensions);
  if (!sigAlgs) return protocolError(sigAlgs.error());
  if (*sigAlgs) serverSigAlgs_ = std::move(**sigAlgs);
  return {};
}

std::optional<IncomingMessage> Transport::nextMessage() {
  if (incoming_.empty()) return std::nullopt;
  IncomingMessage message = std::move(incoming_.front());
  incoming_.pop_front();
  return message;
}

base::Result<void> Transport::send(ByteView payload) {
  if (failure_) return std::unexpected(*failure_);
  if (payload.empty()) return base::fail("ssh: send: empty message");
  if (payload.size() > kMaxOutgoingPayload)
    return base::failf("ssh: send: message of {} bytes exceeds {}", payload.size(), kMaxOutgoingPayload);
  const uint8_t type = payload[0];
  if (type == kMsgDisconnect || (type >= kMsgKexInit && type < 50))
    return base::failf("ssh: send: {} is the transport's own", messageName(type));
  if (holding()) {
    held_.emplace_back(payload.begin(), payload.end());
    heldBytes_ += payload.size() + kHeldMessageOverhead;
    return {};
  }
  sealNow(payload);
  return checkRekeyLimits();
}

void Transport::consumeOutput(size_t n) {
  outputStart_ += std::min(n, output_.size() - outputStart_);
  if (outputStart_ == output_.size()) {
    output_.clear();
    outputStart_ = 0;
  } else if (outputStart_ >= kOutputCompactThreshold && outputStart_ * 2 >= output_.size()) {
    output_.erase(output_.begin(), output_.begin() + outputStart_);
    outputStart_ = 0;
  }
}

void Transport::dropInput(size_t n) {
  if (n == 0) return;
  if (n < inputUsed_) std::memmove(input_.data(), input_.data() + n, inputUsed_ - n);
  inputUsed_ -= n;
}

void Transport::takeOutput(Bytes& buffer) {
  if (outputStart_ > 0) output_.erase(output_.begin(), output_.begin() + std::ptrdiff_t(outputStart_));
  buffer.clear();
  std::swap(buffer, output_);
  outputStart_ = 0;
}

void Transport::releaseIdleBuffers() {
  if (inputUsed_ == 0) Bytes().swap(input_);
  if (outputStart_ == output_.size()) {
    Bytes().swap(output_);
    outputStart_ = 0;
  }
}

void Transport::sealNow(ByteView payload) { sealer_.seal(payload, output_); }

base::Result<void> Transport::flushHeld() {
  while (!held_.empty() && !holding()) {
    Bytes payload = std::move(held_.front());
    held_.pop_front();
    heldBytes_ -= payload.size() + kHeldMessageOverhead;
    sealNow(payload);
    if (auto ok = checkRekeyLimits(); !ok) return ok;
  }
  return {};
}

base::Result<void> Transport::checkRekeyLimits() {
  if (!keysReady_ || step_ != KexStep::Idle) return {};
  const KeyUsage& out = sealer_.usage();
  const KeyUsage& in = opener_.usage();
  if (out.packets >= kRekeyPacketLimit || in.packets >= kRekeyPacketLimit || out.bytes >= outgoingByteLimit_ ||
      in.bytes >= incomingByteLimit_) {
    return startKex();
  }
  return {};
}

void Transport::requestRekey() {
  if (failure_ || !keysReady_ || step_ != KexStep::Idle) return;
  // A failure is recorded in the engine and returned by the next call.
  (void)startKex();
}

void Transport::disconnect(uint32_t reason, std::string_view message) {
  if (failure_) return;
  Writer w;
  w.byte(kMsgDisconnect).u32(reason).string(message).string("");
  sealNow(w.bytes());
  failure_ = base::Error(fmt::format("ssh: connection closed by us: {}", message));
}

std::unexpected<base::Error> Transport::fail(uint32_t reason, base::Error error) {
  if (!failure_) {
    Writer w;
    w.byte(kMsgDisconnect).u32(reason).string(error.message()).string("");
    sealNow(w.bytes());
    failure_ = std::move(error);
  }
  return std::unexpected(*failure_);
}

std::unexpected<base::Error> Transport::protocolError(base::Error error) {
  return fail(kDisconnectProtocolError, std::move(error));
}

}  // namespace talvex::ssh
