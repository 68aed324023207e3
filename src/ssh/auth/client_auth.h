// ClientAuth: the client side of SSH user authentication (RFC 4252) as a state machine without
// I/O. start() gives the SERVICE_REQUEST; the caller then feeds it each decoded message payload
// that arrives (the transport keeps its own messages, EXT_INFO included) and sends what it returns.
//
// It asks with "none" first to learn the server's methods, then tries the configured methods in
// order, skipping those the server's latest "authentications that can continue" list lacks. A
// public-key method offers one key at a time, taken lazily from its source (so an agent's keys are
// asked for only as needed): a query without signature first, and only after PK_OK a signature.
// Signing may be slow or remote (an agent over a socket), so the state machine does not sign:
// it returns a SignatureRequest and waits for provideSignature(); an error there skips that key.
//
// Errors are fatal: the caller disconnects with disconnectReason(error) (auth_error.h).
//
// Thread safety: none; one connection's strand drives it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "ssh/auth/user_key_algorithms.h"
#include "ssh/keys/secret_bytes.h"
#include "ssh/keys/signer.h"
#include "ssh/wire/bytes.h"
#include "ssh/wire/writer.h"

namespace talvex::ssh {

// The next key to offer, or null when there are no more.
using SignerSource = std::function<SignerPtr()>;
// The password to send; an error abandons authentication with that error.
using PasswordSource = std::function<base::Result<SecretBytes>()>;

struct PublicKeyAuth {
  SignerSource nextSigner;
};
struct PasswordAuth {
  PasswordSource password;
};
using ClientAuthMethod = std::variant<PublicKeyAuth, PasswordAuth>;

struct ClientAuthConfig {
  std::string user;
  // Tried in this order; the same kind may appear more than once (an agent's keys, then key files).
  std::vector<ClientAuthMethod> methods;
  // The server's USERAUTH_BANNER text, exactly as sent: a caller showing it on a terminal must
  // neutralise control characters first (RFC 4252 section 5.4).
  std::function<void(std::string_view message)> banner;
  // The server-sig-algs list from the server's EXT_INFO (RFC 8308 section 3.1); unset when it sent
  // none. Decides between rsa-sha2-512, rsa-sha2-256 and ssh-rsa for RSA keys (RFC 8332 section 3.3).
  std::optional<std::vector<std::string>> serverSigAlgs;
};

// A signature the caller must make, e.g. signer->sign(data, algorithm) or an agent's answer.
struct SignatureRequest {
  SignerPtr signer;
  Bytes data;
  std::string algorithm;  // the signature algorithm: "rsa-sha2-512", "ssh-ed25519", ...
};

struct ClientAuthStep {
  // Payloads to send, in order.
  std::vector<Bytes> send;
  // Set when the machine waits for provideSignature(); nothing else may be fed meanwhile but a banner.
  std::optional<SignatureRequest> sign;
  // Set once USERAUTH_SUCCESS arrived: what follows belongs to the connection protocol.
  bool succeeded = false;
};

class ClientAuth {
 public:
  // `sessionId`: the exchange hash of the first key exchange (RFC 4253 section 7.2).
  ClientAuth(ClientAuthConfig config, Bytes sessionId);

  // The SERVICE_REQUEST for "ssh-userauth"; call once, first.
  ClientAuthStep start();

  // Handles one message payload from the server (its first byte is the message number).
  base::Result<ClientAuthStep> handle(ByteView payload);

  // The answer to the pending SignatureRequest: the SSH signature blob, or why there is none
  // (that key is then skipped).
  base::Result<ClientAuthStep> provideSignature(base::Result<Bytes> signatureBlob);

  // EXT_INFO may arrive after start(); the list is consulted each time a key is offered.
  void setServerSigAlgs(std::vector<std::string> names) { config_.serverSigAlgs = std::move(names); }

  bool succeeded() const { return state_ == State::succeeded; }
  // The method that succeeded: "none", "publickey" or "password".
  const std::string& method() const { return method_; }

 private:
  enum class State {
    idle,
    awaitingServiceAccept,
    awaitingNoneResult,
    awaitingPkOk,
    awaitingSignature,
    awaitingPublicKeyResult,
    awaitingPasswordResult,
    succeeded,
    failed,
  };

  base::Result<ClientAuthStep> handleServiceAccept(ByteView payload);
  base::Result<ClientAuthStep> handleFailure(ByteView payload);
  base::Result<ClientAuthStep> handleSuccess(ByteView payload);
  base::Result<ClientAuthStep> handlePkOk(ByteView payload);
  base::Result<ClientAuthStep> handlePasswordChange(ByteView payload);
  base::Result<void> handleBanner(ByteView payload);
  // Sends the next request: another key of the current public-key method, or the next method the
  // server allows; the error once nothing remains.
  base::Result<ClientAuthStep> next(ClientAuthStep step);
  // Queries the next usable key of the current public-key method; false when its source is dry.
  bool offerNextKey(const SignerSource& source, ClientAuthStep& step);
  const UserKeyAlgorithm* chooseAlgorithm(const Signer& signer) const;
  bool serverAllows(std::string_view method) const;
  void noteAttempt(std::string_view method);
  // byte USERAUTH_REQUEST, string user, string service, string method (RFC 4252 section 5).
  void writeRequestHeader(Writer& w, std::string_view method) const;
  std::unexpected<base::Error> fatal(base::Error error);

  ClientAuthConfig config_;
  Bytes sessionId_;
  State state_ = State::idle;
  std::optional<base::Error> fatalError_;
  // The method being tried (index into config_.methods) and the server's latest list.
  size_t methodIndex_ = 0;
  std::vector<std::string> canContinue_;
  // Method names in the order first tried, for the final error.
  std::vector<std::string> attempted_;
  // Keys already offered in this connection: the server's answer for a key does not change.
  std::vector<Bytes> offered_;
  // The key on offer and the request algorithm chosen for it.
  SignerPtr signer_;
  const UserKeyAlgorithm* algorithm_ = nullptr;
  std::string method_;
};

}  // namespace talvex::ssh
