// The client side of user authentication: service request, "none", then each configured method in
// turn until the server says success or nothing is left to try.
#include "ssh/auth/client_auth.h"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "ssh/auth/auth_error.h"
#include "ssh/auth/auth_wire.h"
#include "ssh/wire/reader.h"
#include "ssh/wire/writer.h"

namespace talvex::ssh {

using namespace auth_detail;

namespace {

base::Error protocolError(std::string message) {
  return base::Error(std::move(message), make_error_code(AuthErrc::protocolError));
}

base::Error malformed(std::string_view what, const base::Error& cause) {
  return protocolError(fmt::format("ssh: malformed {} from the server: {}", what, cause.message()));
}

template <typename T, typename U>
bool contains(const std::vector<T>& items, const U& item) {
  return std::find(items.begin(), items.end(), item) != items.end();
}

}  // namespace

ClientAuth::ClientAuth(ClientAuthConfig config, Bytes sessionId)
    : config_(std::move(config)), sessionId_(std::move(sessionId)) {}

std::unexpected<base::Error> ClientAuth::fatal(base::Error error) {
  state_ = State::failed;
  signer_.reset();
  fatalError_ = error;
  return std::unexpected(std::move(error));
}

ClientAuthStep ClientAuth::start() {
  state_ = State::awaitingServiceAccept;
  ClientAuthStep step;
  step.send.push_back(Writer().byte(kServiceRequest).string(kUserauthService).take());
  return step;
}

base::Result<ClientAuthStep> ClientAuth::handle(ByteView payload) {
  if (state_ == State::failed) return std::unexpected(*fatalError_);
  if (state_ == State::idle) return base::fail("ssh: authentication has not been started");
  if (payload.empty()) return fatal(protocolError("ssh: empty message during authentication"));
  uint8_t type = payload[0];
  if (state_ == State::succeeded) {
    return base::failf("ssh: message {} is not for authentication, which has already succeeded", type);
  }

  // States in which a request of ours awaits the server's verdict.
  bool requestPending = state_ == State::awaitingNoneResult || state_ == State::awaitingPkOk ||
                        state_ == State::awaitingPublicKeyResult || state_ == State::awaitingPasswordResult;
  switch (type) {
    case kUserauthBanner:
      if (auto handled = handleBanner(payload); !handled) return std::unexpected(handled.error());
      return ClientAuthStep{};
    case kServiceAccept:
      if (state_ == State::awaitingServiceAccept) return handleServiceAccept(payload);
      break;
    case kUserauthFailure:
      if (requestPending) return handleFailure(payload);
      break;
    case kUserauthSuccess:
      if (requestPending) return handleSuccess(payload);
      break;
    case kUserauthPkOk:  // also kUserauthPasswdChangereq: the request we sent tells which
      if (state_ == State::awaitingPkOk) return handlePkOk(payload);
      if (state_ == State::awaitingPasswordResult) return handlePasswordChange(payload);
      break;
    case kServiceRequest:
    case kUserauthRequest:
      return fatal(protocolError(fmt::format("ssh: server sent message {}, which only a client may send", type)));
    default:
      if (type >= kFirstConnectionMessage) {
        return fatal(protocolError(fmt::format("ssh: server sent message {} before authentication succeeded", type)));
      }
      break;
  }
  return fatal(protocolError(fmt::format("ssh: unexpected message {} from the server during authentication", type)));
}

base::Result<void> ClientAuth::handleBanner(ByteView payload) {
  // RFC 4252 section 5.4: string message, string language tag.
  Reader in(payload.subspan(1));
  auto message = in.text();
  if (!message) return fatal(malformed("banner", message.error()));
  if (auto language = in.string(); !language) return fatal(malformed("banner", language.error()));
  if (auto end = in.expectEnd(); !end) return fatal(malformed("banner", end.error()));
  if (config_.banner) config_.banner(*message);
  return {};
}

base::Result<ClientAuthStep> ClientAuth::handleServiceAccept(ByteView payload) {
  // Some old servers send SERVICE_ACCEPT without the service name; anything else must name ours.
  Reader in(payload.subspan(1));
  if (!in.atEnd()) {
    auto service = in.text();
    if (!service) return fatal(malformed("service accept", service.error()));
    if (auto end = in.expectEnd(); !end) return fatal(malformed("service accept", end.error()));
    if (*service != kUserauthService) {
      return fatal(protocolError(fmt::format("ssh: server accepted service \"{}\", not the one requested", *service)));
    }
  }
  // "none" asks which methods the server offers (RFC 4252 section 5.2).
  noteAttempt("none");
  state_ = State::awaitingNoneResult;
  ClientAuthStep step;
  Writer w;
  writeRequestHeader(w, "none");
  step.send.push_back(w.take());
  return step;
}

base::Result<ClientAuthStep> ClientAuth::handleFailure(ByteView payload) {
  // RFC 4252 section 5.1: name-list authentications that can continue, boolean partial success.
  // Partial success needs no case of its own: the list names what is still wanted.
  Reader in(payload.subspan(1));
  auto methods = in.nameList();
  if (!methods) return fatal(malformed("authentication failure", methods.error()));
  if (auto partial = in.boolean(); !partial) return fatal(malformed("authentication failure", partial.error()));
  if (auto end = in.expectEnd(); !end) return fatal(malformed("authentication failure", end.error()));
  canContinue_ = std::move(*methods);
  signer_.reset();
  return next(ClientAuthStep{});
}

base::Result<ClientAuthStep> ClientAuth::handleSuccess(ByteView payload) {
  if (auto end = Reader(payload.subspan(1)).expectEnd(); !end) {
    return fatal(malformed("authentication success", end.error()));
  }
  switch (state_) {
    case State::awaitingNoneResult:
      method_ = "none";
      break;
    case State::awaitingPasswordResult:
      method_ = "password";
      break;
    default:
      method_ = "publickey";
      break;
  }
  state_ = State::succeeded;
  signer_.reset();
  ClientAuthStep step;
  step.succeeded = true;
  return step;
}

base::Result<ClientAuthStep> ClientAuth::handlePkOk(ByteView payload) {
  // RFC 4252 section 7: string algorithm, string key blob, echoing our query.
  Reader in(payload.subspan(1));
  auto algorithm = in.text();
  if (!algorithm) return fatal(malformed("PK_OK", algorithm.error()));
  auto blob = in.string();
  if (!blob) return fatal(malformed("PK_OK", blob.error()));
  if (auto end = in.expectEnd(); !end) return fatal(malformed("PK_OK", end.error()));
  const Bytes& ours = signer_->publicKey()->blob();
  if (*algorithm != algorithm_->name || !std::equal(blob->begin(), blob->end(), ours.begin(), ours.end())) {
    return fatal(protocolError("ssh: server accepted a key that was not offered"));
  }

  state_ = State::awaitingSignature;
  ClientAuthStep step;
  step.sign = SignatureRequest{
      signer_,
      publicKeySignedData(sessionId_, config_.user, kConnectionService, algorithm_->name, ours),
      std::string(algorithm_->signature),
  };
  return step;
}

base::Result<ClientAuthStep> ClientAuth::provideSignature(base::Result<Bytes> signatureBlob) {
  if (state_ == State::failed) return std::unexpected(*fatalError_);
  if (state_ != State::awaitingSignature) return base::fail("ssh: no signature was requested");
  // A signer that failed, or answered with another algorithm (as agents that ignore the SHA-2 flags
  // do), costs this key only: the server would refuse that signature anyway.
  bool usable = signatureBlob.has_value();
  if (usable) {
    auto algorithm = Reader(*signatureBlob).text();
    usable = algorithm && *algorithm == algorithm_->signature;
  }
  if (!usable) {
    signer_.reset();
    return next(ClientAuthStep{});
  }

  state_ = State::awaitingPublicKeyResult;
  ClientAuthStep step;
  Writer w;
  writeRequestHeader(w, "publickey");
  w.boolean(true).string(algorithm_->name).string(signer_->publicKey()->blob()).string(*signatureBlob);
  step.send.push_back(w.take());
  return step;
}

base::Result<ClientAuthStep> ClientAuth::handlePasswordChange(ByteView payload) {
  // RFC 4252 section 8: string prompt, string language tag. We never change passwords, so this is
  // a failure of the password method and the server's earlier list of methods still holds.
  Reader in(payload.subspan(1));
  auto prompt = in.string();
  if (!prompt) return fatal(malformed("password change request", prompt.error()));
  if (auto language = in.string(); !language) return fatal(malformed("password change request", language.error()));
  if (auto end = in.expectEnd(); !end) return fatal(malformed("password change request", end.error()));
  return next(ClientAuthStep{});
}

base::Result<ClientAuthStep> ClientAuth::next(ClientAuthStep step) {
  while (methodIndex_ < config_.methods.size()) {
    ClientAuthMethod& method = config_.methods[methodIndex_];
    if (auto* publicKey = std::get_if<PublicKeyAuth>(&method)) {
      // Stays on this method while its source has keys and the server still takes public keys.
      if (serverAllows("publickey") && publicKey->nextSigner && offerNextKey(publicKey->nextSigner, step)) return step;
      ++methodIndex_;
      continue;
    }
    auto& password = std::get<PasswordAuth>(method);
    ++methodIndex_;
    if (!serverAllows("password") || !password.password) continue;
    auto secret = password.password();
    if (!secret) {
      return fatal(base::Error(fmt::format("ssh: getting the password: {}", secret.error().message()),
                               make_error_code(AuthErrc::cancelledByUser)));
    }
    noteAttempt("password");
    // Sized up front so the buffer holding the password is never reallocated, which would leave a
    // copy behind in freed memory; the caller owns (and should wipe) the payload from here.
    Writer w(64 + config_.user.size() + secret->size());
    writeRequestHeader(w, "password");
    w.boolean(false).string(secret->view());
    step.send.push_back(w.take());
    state_ = State::awaitingPasswordResult;
    return step;
  }
  return fatal(base::Error(fmt::format("ssh: unable to authenticate, attempted methods [{}], no supported methods remain",
                                       fmt::join(attempted_, " ")),
                           make_error_code(AuthErrc::noMoreAuthMethods)));
}

bool ClientAuth::offerNextKey(const SignerSource& source, ClientAuthStep& step) {
  while (SignerPtr signer = source()) {
    PublicKeyPtr key = signer->publicKey();
    if (!key) continue;
    const UserKeyAlgorithm* algorithm = chooseAlgorithm(*signer);
    if (algorithm == nullptr) continue;  // a kind of key the protocol does not let us use
    if (contains(offered_, key->blob())) continue;
    offered_.push_back(key->blob());
    noteAttempt("publickey");
    signer_ = std::move(signer);
    algorithm_ = algorithm;
    Writer w;
    writeRequestHeader(w, "publickey");
    w.boolean(false).string(algorithm->name).string(key->blob());
    step.send.push_back(w.take());
    state_ = State::awaitingPkOk;
    return true;
  }
  return false;
}

const UserKeyAlgorithm* ClientAuth::chooseAlgorithm(const Signer& signer) const {
  std::string_view keyType = signer.publicKey()->type();
  std::vector<std::string> signerAlgorithms = signer.algorithms();
  std::vector<const UserKeyAlgorithm*> usable;
  for (const UserKeyAlgorithm* candidate : userKeyAlgorithmsFor(keyType)) {
    if (contains(signerAlgorithms, candidate->signature)) usable.push_back(candidate);
  }
  if (usable.empty()) return nullptr;
  if (config_.serverSigAlgs) {
    for (const UserKeyAlgorithm* candidate : usable) {
      if (contains(*config_.serverSigAlgs, candidate->signature)) return candidate;
    }
  }
  // RFC 8332 section 3.3: a server that says nothing (or nothing we share) gets the algorithm named
  // after the key type, which for RSA is ssh-rsa.
  for (const UserKeyAlgorithm* candidate : usable) {
    if (candidate->name == keyType) return candidate;
  }
  return usable.front();
}

bool ClientAuth::serverAllows(std::string_view method) const { return contains(canContinue_, method); }

void ClientAuth::noteAttempt(std::string_view method) {
  if (!contains(attempted_, method)) attempted_.emplace_back(method);
}

void ClientAuth::writeRequestHeader(Writer& w, std::string_view method) const {
  w.byte(kUserauthRequest).string(config_.user).string(kConnectionService).string(method);
}

}  // namespace talvex::ssh
