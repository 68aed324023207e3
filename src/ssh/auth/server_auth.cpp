// The server side of user authentication: service request, then one USERAUTH_REQUEST after another
// until one succeeds or the failures run out.
#include "ssh/auth/server_auth.h"

#include <fmt/format.h>

#include "base/quote.h"
#include "ssh/auth/auth_error.h"
#include "ssh/auth/auth_wire.h"
#include "ssh/auth/user_key_algorithms.h"
#include "ssh/wire/writer.h"

namespace talvex::ssh {

using namespace auth_detail;

namespace {

// Used whenever the configured limit is below 1.
constexpr int kDefaultMaxFailures = 6;

base::Error protocolError(std::string message) {
  return base::Error(std::move(message), make_error_code(AuthErrc::protocolError));
}

// Keeps the protocolError code and puts the reader's own message after what was being parsed.
base::Error malformed(std::string_view what, const base::Error& cause) {
  return protocolError(fmt::format("ssh: malformed {} from the client: {}", what, cause.message()));
}

}  // namespace

// With rejections "a" and "b" this yields "[ssh: no auth passed yet, a, b]"; with none, just the
// bracketed prefix.
std::string ServerAuthError::message() const {
  std::string text = "[ssh: no auth passed yet";
  for (const auto& rejection : rejections) {
    text += ", ";
    text += rejection;
  }
  text += "]";
  return text;
}

// Carries noMoreAuthMethods so the caller can tell running out of attempts from a protocol error.
base::Error ServerAuthError::toError() const {
  return base::Error(message(), make_error_code(AuthErrc::noMoreAuthMethods));
}

ServerAuth::ServerAuth(ServerAuthConfig config, Bytes sessionId, std::string remoteAddress)
    : config_(std::move(config)), sessionId_(std::move(sessionId)), remoteAddress_(std::move(remoteAddress)) {
  // A zero or negative limit would let the check in reject() fire on the first rejection, so it is
  // replaced by the default.
  if (config_.maxFailures < 1) config_.maxFailures = kDefaultMaxFailures;
}

// Keeps a copy of the error so every later call to handle() returns the same error without parsing
// anything.
std::unexpected<base::Error> ServerAuth::fatal(base::Error error) {
  state_ = State::failed;
  fatalError_ = error;
  return std::unexpected(std::move(error));
}

// The current state decides which message numbers are acceptable; every unacceptable one is fatal
// except after success.
base::Result<ServerAuthStep> ServerAuth::handle(ByteView payload) {
  if (state_ == State::failed) return std::unexpected(*fatalError_);
  if (payload.empty()) return fatal(protocolError("ssh: empty message during authentication"));
  uint8_t type = payload[0];

  switch (state_) {
    case State::awaitingService:
      if (type == kServiceRequest) return handleServiceRequest(payload);
      // Until the service is accepted, only SERVICE_REQUEST is legal.
      return fatal(protocolError(fmt::format("ssh: message {} from the client before its service request", type)));

    case State::authenticating:
      if (type == kUserauthRequest) return handleRequest(payload);
      if (type == kUserauthFailure || type == kUserauthSuccess || type == kUserauthBanner || type == kUserauthPkOk) {
        return fatal(protocolError(fmt::format("ssh: client sent message {}, which only a server may send", type)));
      }
      if (type >= kFirstConnectionMessage) {
        return fatal(protocolError(fmt::format("ssh: client sent message {} before authenticating", type)));
      }
      return fatal(protocolError(fmt::format("ssh: unexpected message {} from the client during authentication", type)));

    // Not routed through fatal(): the state stays succeeded, so the caller can pass on connection
    // messages without ending authentication.
    case State::succeeded:
      // RFC 4252 section 5.1: requests after success are ignored.
      if (type == kUserauthRequest) return ServerAuthStep{};
      return base::failf("ssh: message {} is not for authentication, which has already succeeded", type);

    case State::failed:
      break;
  }
  // Only the failed state reaches this, and fatalError_ is always set before state_ becomes
  // failed.
  return std::unexpected(*fatalError_);
}

// Accepts only "ssh-userauth", answers SERVICE_ACCEPT naming it, and from then on takes
// USERAUTH_REQUESTs.
base::Result<ServerAuthStep> ServerAuth::handleServiceRequest(ByteView payload) {
  Reader in(payload.subspan(1));
  auto service = in.text();
  if (!service) return fatal(malformed("service request", service.error()));
  if (auto end = in.expectEnd(); !end) return fatal(malformed("service request", end.error()));
  if (*service != kUserauthService) {
    return fatal(base::Error(fmt::format("ssh: client requested unknown service {}", base::quote(*service)),
                             make_error_code(AuthErrc::serviceNotAvailable)));
  }
  state_ = State::authenticating;
  ServerAuthStep step;
  step.send.push_back(Writer().byte(kServiceAccept).string(kUserauthService).take());
  return step;
}

// Reads the common header, then dispatches on the method; malformed fields and an unknown service
// are fatal, while unusable methods are counted rejections.
base::Result<ServerAuthStep> ServerAuth::handleRequest(ByteView payload) {
  Reader in(payload.subspan(1));
  auto user = in.text();
  if (!user) return fatal(malformed("authentication request", user.error()));
  auto service = in.text();
  if (!service) return fatal(malformed("authentication request", service.error()));
  auto method = in.text();
  if (!method) return fatal(malformed("authentication request", method.error()));
  if (*service != kConnectionService) {
    return fatal(base::Error(fmt::format("ssh: client asked to authenticate for unknown service {}", base::quote(*service)),
                             make_error_code(AuthErrc::serviceNotAvailable)));
  }

  ServerAuthStep step;
  // The flag is set even when no banner is configured, so the banner goes out at most once, before
  // the first answer, with an empty language tag.
  if (!bannerSent_) {
    bannerSent_ = true;
    if (!config_.banner.empty()) {
      step.send.push_back(Writer().byte(kUserauthBanner).string(config_.banner).string("").take());
    }
  }
  // The post-increment makes this true for the first request only, whatever its method, so a
  // "none" after some other request is a counted attempt.
  bool firstRequest = requests_++ == 0;

  // Everything the verdict depends on comes from this request: nothing carries over from earlier ones.
  AuthMetadata meta{std::string(*user), remoteAddress_};
  if (*method == "none") {
    if (auto end = in.expectEnd(); !end) return fatal(malformed("authentication request", end.error()));
    // The client's first "none" only asks which methods exist (OpenSSH does not count it either);
    // a repeated one is an attempt like any other, so it cannot be used to loop for free.
    if (firstRequest) {
      // Lists the methods without counting a failure or recording a rejection.
      step.send.push_back(failureMessage());
      return step;
    }
    return reject("ssh: \"none\" requested again", std::move(step));
  }
  // Each method is handled only when its callback is set; otherwise it falls through to the
  // rejections below.
  if (*method == "publickey" && config_.publicKey) return handlePublicKey(meta, *service, in, std::move(step));
  if (*method == "password" && config_.password) return handlePassword(meta, in, std::move(step));
  if (*method == "publickey" || *method == "password") {
    return reject(fmt::format("ssh: {} auth not configured", *method), std::move(step));
  }
  return reject(fmt::format("ssh: unknown method {}", base::quote(*method)), std::move(step));
}

// Fields that fail to parse are fatal; algorithm, key or signature problems are rejections that
// count toward the limit.
base::Result<ServerAuthStep> ServerAuth::handlePublicKey(const AuthMetadata& meta, std::string_view service,
                                                         Reader& in, ServerAuthStep step) {
  // RFC 4252 section 7: boolean signed, string algorithm, string key blob [, string signature].
  auto hasSignature = in.boolean();
  if (!hasSignature) return fatal(malformed("publickey request", hasSignature.error()));
  auto algorithm = in.text();
  if (!algorithm) return fatal(malformed("publickey request", algorithm.error()));
  auto blob = in.string();
  if (!blob) return fatal(malformed("publickey request", blob.error()));
  // Stays empty for a query; it is read only when the signed flag is true.
  ByteView signature;
  if (*hasSignature) {
    auto read = in.string();
    if (!read) return fatal(malformed("publickey request", read.error()));
    signature = *read;
  }
  if (auto end = in.expectEnd(); !end) return fatal(malformed("publickey request", end.error()));

  // The table entry gives both the key type the algorithm needs and the signature algorithm name
  // expected inside the signature.
  const UserKeyAlgorithm* entry = findUserKeyAlgorithm(*algorithm);
  if (entry == nullptr) {
    return reject(fmt::format("ssh: public key algorithm {} not accepted", base::quote(*algorithm)), std::move(step));
  }
  auto key = parsePublicKey(*blob);
  if (!key) return reject(fmt::format("ssh: cannot parse public key: {}", key.error().message()), std::move(step));
  // The request's algorithm must match the key blob's own type.
  if ((*key)->type() != entry->keyType) {
    return reject(fmt::format("ssh: algorithm {} does not go with a key of type {}", base::quote(*algorithm),
                              base::quote((*key)->type())),
                  std::move(step));
  }

  if (!*hasSignature) {
    // A query (RFC 4252 section 7): would this key do? Answering costs no failure when it would.
    const AuthVerdict& verdict = publicKeyVerdict(meta, **key);
    if (!verdict) return reject(verdict.error(), std::move(step));
    // PK_OK echoes the client's algorithm and blob exactly, which the client compares with what it
    // offered.
    step.send.push_back(Writer().byte(kUserauthPkOk).string(*algorithm).string(*blob).take());
    return step;
  }

  // The algorithm inside the signature must be the one the request named, so a client cannot name
  // SHA-512 and sign with SHA-1. The key's verify() checks the same blob against the key type.
  Reader signatureFields(signature);
  auto signatureAlgorithm = signatureFields.text();
  if (!signatureAlgorithm) {
    return reject(fmt::format("ssh: malformed signature: {}", signatureAlgorithm.error().message()), std::move(step));
  }
  if (*signatureAlgorithm != entry->signature) {
    return reject(fmt::format("ssh: signature algorithm {} does not match the requested {}",
                              base::quote(*signatureAlgorithm), base::quote(*algorithm)),
                  std::move(step));
  }
  // Rebuilt from this request's own user, service, algorithm and blob, so a signature made for
  // other values does not verify.
  Bytes signedData = publicKeySignedData(sessionId_, meta.user, service, *algorithm, *blob);
  if (auto verified = (*key)->verify(signedData, signature); !verified) {
    return reject(fmt::format("ssh: signature from {} did not verify: {}", fingerprintSha256(**key),
                              verified.error().message()),
                  std::move(step));
  }
  // Only now ask about the key: the permissions granted are the ones for the key that signed.
  const AuthVerdict& verdict = publicKeyVerdict(meta, **key);
  if (!verdict) return reject(verdict.error(), std::move(step));
  return succeed(meta, "publickey", *verdict, std::move(step));
}

// A request asking to change the password is parsed through its new password, so that framing
// errors are still fatal, and is then rejected.
base::Result<ServerAuthStep> ServerAuth::handlePassword(const AuthMetadata& meta, Reader& in, ServerAuthStep step) {
  // RFC 4252 section 8: boolean change, string password [, string new password].
  auto change = in.boolean();
  if (!change) return fatal(malformed("password request", change.error()));
  auto password = in.text();
  if (!password) return fatal(malformed("password request", password.error()));
  if (*change) {
    if (auto newPassword = in.string(); !newPassword) return fatal(malformed("password request", newPassword.error()));
  }
  if (auto end = in.expectEnd(); !end) return fatal(malformed("password request", end.error()));
  if (*change) return reject("ssh: password change not supported", std::move(step));

  // The password is a view into the caller's packet buffer: we keep no copy of it.
  AuthVerdict verdict = config_.password(meta, *password);
  if (!verdict) return reject(std::move(verdict.error()), std::move(step));
  return succeed(meta, "password", std::move(*verdict), std::move(step));
}

// Caches one verdict keyed on user name and key blob; the returned reference points into
// lastVerdict_ and stays valid only until a call with another user or key replaces it.
const AuthVerdict& ServerAuth::publicKeyVerdict(const AuthMetadata& meta, const PublicKey& key) {
  const Bytes& blob = key.blob();
  if (!lastVerdict_ || lastVerdict_->user != meta.user || lastVerdict_->keyBlob != blob) {
    lastVerdict_ = CachedVerdict{meta.user, blob, config_.publicKey(meta, key)};
  }
  return lastVerdict_->verdict;
}

// Counts every rejection; once failures_ reaches maxFailures (the sixth rejection with the
// default), the connection fails with all collected reasons instead of getting another
// USERAUTH_FAILURE.
base::Result<ServerAuthStep> ServerAuth::reject(std::string reason, ServerAuthStep step) {
  rejections_.push_back(std::move(reason));
  if (++failures_ >= config_.maxFailures) return fatal(failure().toError());
  step.send.push_back(failureMessage());
  return step;
}

// Clears the cached verdict and records the user, permissions and method for the caller before
// sending USERAUTH_SUCCESS.
base::Result<ServerAuthStep> ServerAuth::succeed(const AuthMetadata& meta, std::string_view method,
                                                 Permissions permissions, ServerAuthStep step) {
  state_ = State::succeeded;
  lastVerdict_.reset();
  result_ = ServerAuthResult{meta.user, std::move(permissions), std::string(method)};
  step.send.push_back(Writer().byte(kUserauthSuccess).take());
  step.succeeded = true;
  return step;
}

// Names only configured methods, in a fixed order, never "none", with partial success false; with
// neither configured the list is empty.
Bytes ServerAuth::failureMessage() const {
  std::vector<std::string> methods;
  if (config_.publicKey) methods.emplace_back("publickey");
  if (config_.password) methods.emplace_back("password");
  return Writer().byte(kUserauthFailure).nameList(methods).boolean(false).take();
}

}  // namespace talvex::ssh
