// ServerAuth: the server side of SSH user authentication (RFC 4252) as a state machine without
// I/O. The caller feeds it each decoded message payload that arrives after the first key exchange
// (SERVICE_REQUEST, the USERAUTH_* messages and anything numbered 80 and up; the transport keeps the
// other transport messages to itself) and sends the payloads it returns. It accepts the
// "publickey" method (RFC 4252 section 7; RSA with SHA-2 per RFC 8332) and, when a password
// callback is installed, the "password" method (section 8).
//
// Rules it keeps: the permissions granted are those the callback returned for the very key whose
// signature was verified; every request is judged on its own (user and key come from that request
// alone); at most `maxFailures` failed attempts, then a fatal error; a message only a server sends,
// or a connection-protocol message before success, is a fatal error with no callback invoked.
//
// Errors returned by handle() are fatal: the caller sends DISCONNECT with disconnectReason(error)
// (auth_error.h) and closes. The rejection texts collected along the way are in failure(), for the
// log line written when authentication never succeeded, however it ended.
//
// Thread safety: none; one connection's strand drives it.
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "ssh/keys/public_key.h"
#include "ssh/wire/bytes.h"
#include "ssh/wire/reader.h"

namespace talvex::ssh {

// What a successful authentication grants, as the application's callbacks describe it.
using Permissions = std::map<std::string, std::string>;

// What the callbacks learn about the request besides the credential.
struct AuthMetadata {
  std::string user;
  // Opaque text from the caller, e.g. "203.0.113.7:51234".
  std::string remoteAddress;
};

// A callback's answer: the permissions to grant, or the reason for refusing. The reason goes to
// our log through ServerAuthError and is never sent to the client.
using AuthVerdict = std::expected<Permissions, std::string>;

using PublicKeyCallback = std::function<AuthVerdict(const AuthMetadata&, const PublicKey&)>;
using PasswordCallback = std::function<AuthVerdict(const AuthMetadata&, std::string_view password)>;

struct ServerAuthConfig {
  // Empty: "publickey" is neither offered nor accepted.
  PublicKeyCallback publicKey;
  // Empty: "password" is neither offered nor accepted.
  PasswordCallback password;
  // Sent once as USERAUTH_BANNER before the answer to the first request; empty sends none.
  std::string banner;
  // Failed attempts allowed before the connection is dropped; values under 1 mean the default.
  int maxFailures = 6;
};

struct ServerAuthResult {
  std::string user;
  Permissions permissions;
  std::string method;  // "publickey" or "password"
};

// Why a client never authenticated: every rejection in the order it happened. Its text follows
// Go's ServerAuthError, a bracketed list joined with ", ", always led by "ssh: no auth passed yet":
// "[ssh: no auth passed yet, unknown key SHA256:..., ...]".
struct ServerAuthError {
  std::vector<std::string> rejections;

  std::string message() const;
  // The error with that message and the code AuthErrc::noMoreAuthMethods.
  base::Error toError() const;
};

struct ServerAuthStep {
  // Payloads to send, in order.
  std::vector<Bytes> send;
  // Set on the step that carries USERAUTH_SUCCESS; result() is then available and the messages
  // that follow belong to the connection protocol.
  bool succeeded = false;
};

class ServerAuth {
 public:
  // `sessionId`: the exchange hash of the first key exchange (RFC 4253 section 7.2).
  ServerAuth(ServerAuthConfig config, Bytes sessionId, std::string remoteAddress);

  // Handles one message payload (its first byte is the message number). After success, further
  // USERAUTH_REQUESTs are ignored (RFC 4252 section 5.1) and anything else is an error: the caller
  // routes connection messages elsewhere from then on. After a fatal error every call repeats it.
  base::Result<ServerAuthStep> handle(ByteView payload);

  bool succeeded() const { return result_.has_value(); }
  // Only after success.
  const ServerAuthResult& result() const { return *result_; }

  // The rejections so far, for the caller's log when the peer leaves or the deadline passes before
  // success.
  ServerAuthError failure() const { return ServerAuthError{rejections_}; }

 private:
  base::Result<ServerAuthStep> handleServiceRequest(ByteView payload);
  base::Result<ServerAuthStep> handleRequest(ByteView payload);
  base::Result<ServerAuthStep> handlePublicKey(const AuthMetadata& meta, std::string_view service, Reader& in,
                                               ServerAuthStep step);
  base::Result<ServerAuthStep> handlePassword(const AuthMetadata& meta, Reader& in, ServerAuthStep step);
  // Records a failed attempt: FAILURE to send, or the fatal error once the attempts are used up.
  base::Result<ServerAuthStep> reject(std::string reason, ServerAuthStep step);
  base::Result<ServerAuthStep> succeed(const AuthMetadata& meta, std::string_view method, Permissions permissions,
                                       ServerAuthStep step);
  std::unexpected<base::Error> fatal(base::Error error);
  // The public-key verdict for (user, key), asking the callback only when the last question was
  // not this one.
  const AuthVerdict& publicKeyVerdict(const AuthMetadata& meta, const PublicKey& key);
  Bytes failureMessage() const;

  enum class State { awaitingService, authenticating, succeeded, failed };

  ServerAuthConfig config_;
  Bytes sessionId_;
  std::string remoteAddress_;
  State state_ = State::awaitingService;
  bool bannerSent_ = false;
  int requests_ = 0;
  int failures_ = 0;
  std::vector<std::string> rejections_;
  std::optional<ServerAuthResult> result_;
  std::optional<base::Error> fatalError_;

  // The last public-key verdict, so the query and the signed request that usually follows it ask the
  // application once. Keyed by user and blob: it is only ever reused for that user and that key.
  struct CachedVerdict {
    std::string user;
    Bytes keyBlob;
    AuthVerdict verdict;
  };
  std::optional<CachedVerdict> lastVerdict_;
};

}  // namespace talvex::ssh
