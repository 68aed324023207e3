// The handshake's authentication inside ConnectionCore: ServerAuth or ClientAuth fed from the
// reader from the first key exchange on, the client's keys gathered and signatures made
// asynchronously (an agent may be slow), and the switch to the connection protocol.
#include "ssh/agent/async_signer.h"
#include "ssh/auth/auth_error.h"
#include "ssh/connection/errors.h"
#include "ssh/io/connection_core.h"
#include "ssh/wire/messages.h"

namespace talvex::ssh {

namespace {
// Messages a server may send while our client is still gathering keys or signing: a banner or two.
// Anything more is not a server playing by the rules.
constexpr size_t kMaxDeferred = 64;
}  // namespace

void ConnectionCore::startServer(ServerAuthConfig auth) {
  serverAuthConfig_ = std::make_unique<ServerAuthConfig>(std::move(auth));
  startLoops();
}

void ConnectionCore::startClient(ClientConfig config) {
  clientConfig_ = std::make_unique<ClientConfig>(std::move(config));
  startLoops();
}

void ConnectionCore::startAuthentication() {
  authStarted_ = true;
  if (serverAuthConfig_) {
    serverAuth_ =
        std::make_unique<ServerAuth>(std::move(*serverAuthConfig_), transport_.sessionId(), info_.remoteAddress);
    serverAuthConfig_.reset();
    return;
  }
  // Messages wait until the client knows its keys.
  authBusy_ = true;
  asio::co_spawn(strand_, [self = shared_from_this()] { return self->prepareClientAuth(); }, asio::detached);
}

asio::awaitable<void> ConnectionCore::prepareClientAuth() {
  auto self = shared_from_this();
  ClientConfig& config = *clientConfig_;
  if (config.signers) {
    auto signers = co_await config.signers();
    if (phase_ == Phase::closed) co_return;
    if (!signers) {
      transport_.disconnect(kDisconnectByApplication, "no keys to offer");
      wakeWriter();
      fail(base::Error::wrap("ssh: getting keys to offer: ", signers.error()));
      co_return;
    }
    clientSigners_ = std::move(*signers);
  }
  ClientAuthConfig auth;
  auth.user = config.user;
  auth.banner = config.banner;
  auth.serverSigAlgs = transport_.serverSigAlgs();
  if (!clientSigners_.empty()) {
    auth.methods.push_back(PublicKeyAuth{[this]() -> SignerPtr {
      return nextClientSigner_ < clientSigners_.size() ? clientSigners_[nextClientSigner_++] : nullptr;
    }});
  }
  if (config.password) auth.methods.push_back(PasswordAuth{config.password});
  clientAuth_ = std::make_unique<ClientAuth>(std::move(auth), transport_.sessionId());
  authBusy_ = false;
  base::Result<void> ok = applyClientStep(clientAuth_->start());
  if (ok) ok = drainDeferred();
  if (!ok) disconnect(ok.error());
}

base::Result<void> ConnectionCore::handleAuthMessage(const IncomingMessage& message) {
  const uint8_t type = message.payload[0];
  if (type >= kMsgGlobalRequest) {
    return std::unexpected(protocolErrorf("{} before authentication succeeded", messageName(type)));
  }
  if (serverAuth_) return applyServerStep(serverAuth_->handle(message.payload));
  // EXT_INFO arrives right after the server's NEWKEYS, possibly after we began.
  if (!clientAuth_) return std::unexpected(protocolErrorf("{} before authentication began", messageName(type)));
  if (const auto& algorithms = transport_.serverSigAlgs(); algorithms && !sigAlgsGiven_) {
    clientAuth_->setServerSigAlgs(*algorithms);
    sigAlgsGiven_ = true;
  }
  return applyClientStep(clientAuth_->handle(message.payload));
}

base::Result<void> ConnectionCore::applyServerStep(base::Result<ServerAuthStep> step) {
  if (!step) return std::unexpected(step.error());
  for (const auto& payload : step->send) {
    if (auto sent = send(payload); !sent) return sent;
  }
  if (step->succeeded) {
    const ServerAuthResult& result = serverAuth_->result();
    establish(result.user, result.permissions, result.method);
  }
  return {};
}

base::Result<void> ConnectionCore::applyClientStep(base::Result<ClientAuthStep> step) {
  if (!step) return std::unexpected(step.error());
  for (const auto& payload : step->send) {
    if (auto sent = send(payload); !sent) return sent;
  }
  if (step->sign) {
    authBusy_ = true;
    asio::co_spawn(
        strand_, [self = shared_from_this(), request = std::move(*step->sign)] { return self->signForClient(request); },
        asio::detached);
  }
  if (step->succeeded) establish(clientConfig_->user, {}, clientAuth_->method());
  return {};
}

asio::awaitable<void> ConnectionCore::signForClient(SignatureRequest request) {
  auto self = shared_from_this();
  base::Result<Bytes> signature = co_await signWithSigner(*request.signer, request.data, request.algorithm);
  if (phase_ == Phase::closed) co_return;
  authBusy_ = false;
  base::Result<void> ok = applyClientStep(clientAuth_->provideSignature(std::move(signature)));
  if (ok) ok = drainDeferred();
  if (!ok) disconnect(ok.error());
}

base::Result<void> ConnectionCore::dispatchOrDefer(IncomingMessage message) {
  if (authBusy_ || !deferred_.empty()) {
    if (deferred_.size() >= kMaxDeferred) {
      return std::unexpected(protocolError("too many messages while authentication was busy"));
    }
    deferred_.push_back(std::move(message));
    return {};
  }
  return dispatch(message);
}

base::Result<void> ConnectionCore::drainDeferred() {
  while (!authBusy_ && !deferred_.empty() && phase_ != Phase::closed) {
    IncomingMessage message = std::move(deferred_.front());
    deferred_.pop_front();
    if (auto handled = dispatch(message); !handled) return handled;
  }
  return {};
}

void ConnectionCore::establish(std::string user, Permissions permissions, std::string method) {
  phase_ = Phase::established;
  info_.user = std::move(user);
  info_.permissions = std::move(permissions);
  info_.authMethod = std::move(method);
  info_.sessionId = transport_.sessionId();
  info_.peerVersion = transport_.peerVersion();
  info_.hostKey = transport_.hostKey();
  // Keys (an agent's among them) are not kept past their use, nor is the rest of the handshake's
  // state (the callers have taken what they pass here).
  clientSigners_.clear();
  serverAuthConfig_.reset();
  serverAuth_.reset();
  clientConfig_.reset();
  clientAuth_.reset();
  stateChanged_.notify();
}

asio::awaitable<base::Result<void>> ConnectionCore::established() {
  while (true) {
    if (phase_ == Phase::established) co_return base::Result<void>{};
    if (phase_ == Phase::closed) co_return std::unexpected(*closeError_);
    auto cancelState = co_await asio::this_coro::cancellation_state;
    if (isCancelled(cancelState)) co_return std::unexpected(cancelledError());
    co_await stateChanged_.wait();
  }
}

base::Error ConnectionCore::handshakeError(const base::Error& error) const {
  if (!serverAuth_ || serverAuth_->succeeded() || error.is(std::errc::operation_canceled) ||
      error.is(ConnErrc::protocolError)) {
    return error;
  }
  for (const base::Error* e = &error; e != nullptr; e = e->cause()) {
    if (e->code().category() == authCategory()) return error;
  }
  // Like Go's server: a client that leaves after failed attempts failed to authenticate.
  return serverAuth_->failure().toError();
}

}  // namespace talvex::ssh
