// Shared pieces of the authentication tests: test keys of every kind (made once per run), a fake
// session id, hand-written authentication messages, a public-key policy that records what it was
// asked, and a driver that runs a ServerAuth and a ClientAuth against each other in memory.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "ssh/auth/client_auth.h"
#include "ssh/auth/server_auth.h"
#include "ssh/keys/signer.h"
#include "ssh/wire/bytes.h"

namespace talvex::ssh::authtest {

enum class KeyKind { ed25519, rsa, p256, p384, p521 };

// A private key of that kind; the same one for the whole run. `index` gives further keys.
SignerPtr testKey(KeyKind kind, int index = 0);

const Bytes& sessionId();

// USERAUTH_REQUEST and SERVICE_REQUEST messages as a client writes them.
Bytes serviceRequest(std::string_view service);
Bytes noneRequest(std::string_view user);
Bytes publicKeyQuery(std::string_view user, std::string_view algorithm, ByteView blob);
Bytes publicKeySigned(std::string_view user, std::string_view algorithm, ByteView blob, ByteView signature);
Bytes passwordRequest(std::string_view user, std::string_view password);
// RFC 4252 section 7, written out here independently of the library.
Bytes signedData(ByteView session, std::string_view user, std::string_view algorithm, ByteView blob);

// A public-key policy: known keys map to permissions naming the key; others are refused with
// "unknown key <fingerprint>". Every call is recorded.
struct KeyPolicy {
  std::map<Bytes, Permissions> known;
  struct Call {
    std::string user;
    std::string fingerprint;
  };
  std::vector<Call> calls;

  void allow(const Signer& signer, std::string name);
  PublicKeyCallback callback();
};

// A configuration taking public keys only, with an optional banner.
ServerAuthConfig keysOnly(PublicKeyCallback callback, std::string banner = "");

// A ServerAuth that has already accepted the ssh-userauth service.
ServerAuth startedServer(ServerAuthConfig config);

// What happened between a server and a client run against each other.
struct Transcript {
  // Each message the client sent, described: "service", "none", "query <alg>", "signed <alg>",
  // "password".
  std::vector<std::string> clientSent;
  std::optional<base::Error> serverError;
  std::optional<base::Error> clientError;
};

std::string describeClientMessage(ByteView payload);

// Runs the exchange until neither side has anything more to send or one side fails. Signature
// requests are answered at once with signer->sign().
Transcript runPair(ServerAuth& server, ClientAuth& client);

// A signer for an existing key whose sign() fails, or signs with a different algorithm from the
// one asked.
SignerPtr failingSigner(SignerPtr key);
SignerPtr wrongAlgorithmSigner(SignerPtr rsaKey);

}  // namespace talvex::ssh::authtest
