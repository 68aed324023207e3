// Test keys, hand-written messages and the in-memory driver of the authentication tests.
#include "auth_fixtures.h"

#include <deque>
#include <memory>

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "ssh/keys/private_key.h"
#include "ssh/keys/public_key.h"
#include "ssh/wire/reader.h"
#include "ssh/wire/writer.h"

namespace talvex::ssh::authtest {

namespace {

// A PKCS#8 PEM of a new key made by OpenSSL, so the tests need no key files.
std::string newPem(KeyKind kind) {
  // Each key kind maps to one OpenSSL generation call. A failure is recorded with EXPECT rather
  // than thrown, so the caller carries on and the test is marked failed.
  EVP_PKEY* key = nullptr;
  switch (kind) {
    case KeyKind::rsa:
      key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(2048));
      break;
    case KeyKind::p256:
      key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
      break;
    case KeyKind::p384:
      key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384");
      break;
    case KeyKind::p521:
      key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-521");
      break;
    case KeyKind::ed25519:
      key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
      break;
  }
  EXPECT_NE(key, nullptr);
  BIO* bio = BIO_new(BIO_s_mem());
  EXPECT_EQ(PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr), 1);
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  std::string pem(data, size_t(size));
  BIO_free(bio);
  EVP_PKEY_free(key);
  return pem;
}

// The prefix shared by every userauth request: type 50, user, the ssh-connection service and the
// method. A Writer is returned so that callers can append the method's own fields.
Writer requestHeader(std::string_view user, std::string_view method) {
  Writer w;
  w.byte(50).string(user).string("ssh-connection").string(method);
  return w;
}

// Keeps the wrapped key's public key and algorithms, so a client offers it and a server can accept
// the query, but every signature attempt fails.
class FailingSigner final : public Signer {
 public:
  explicit FailingSigner(SignerPtr inner) : inner_(std::move(inner)) {}
  PublicKeyPtr publicKey() const override { return inner_->publicKey(); }
  std::vector<std::string> algorithms() const override { return inner_->algorithms(); }
  base::Result<Bytes> sign(ByteView, std::string_view) const override {
    return base::fail("agent refused to sign");
  }

 private:
  SignerPtr inner_;
};

// Signs with ssh-rsa whatever it is asked for, as agents that ignore the SHA-2 flags do.
class WrongAlgorithmSigner final : public Signer {
 public:
  explicit WrongAlgorithmSigner(SignerPtr inner) : inner_(std::move(inner)) {}
  PublicKeyPtr publicKey() const override { return inner_->publicKey(); }
  std::vector<std::string> algorithms() const override { return inner_->algorithms(); }
  // The requested algorithm is ignored, so the blob names ssh-rsa even when a SHA-2 algorithm was
  // asked for.
  base::Result<Bytes> sign(ByteView data, std::string_view) const override { return inner_->sign(data, "ssh-rsa"); }

 private:
  SignerPtr inner_;
};

}  // namespace

// Keys are cached per kind and index and made on first request, so the same pair always returns
// the same signer and a different index gives a different key. If parsing fails, the slot stays
// null and a later call tries again.
SignerPtr testKey(KeyKind kind, int index) {
  static std::map<std::pair<KeyKind, int>, SignerPtr> keys;
  auto& slot = keys[{kind, index}];
  if (!slot) {
    auto signer = parsePrivateKey(newPem(kind));
    EXPECT_TRUE(signer.has_value()) << (signer ? "" : signer.error().message());
    if (signer) slot = *signer;
  }
  return slot;
}

const Bytes& sessionId() {
  // A fixed 32-byte id, so tests can rebuild the exact signed data on their own.
  static const Bytes id(32, 0x5a);
  return id;
}

// Type 5 followed by the service name; describeClientMessage reports this type as "service".
Bytes serviceRequest(std::string_view service) { return Writer().byte(5).string(service).take(); }

Bytes noneRequest(std::string_view user) { return requestHeader(user, "none").take(); }

// The false flag makes this a query: it asks whether the key would be accepted and carries no
// signature.
Bytes publicKeyQuery(std::string_view user, std::string_view algorithm, ByteView blob) {
  return requestHeader(user, "publickey").boolean(false).string(algorithm).string(blob).take();
}

Bytes publicKeySigned(std::string_view user, std::string_view algorithm, ByteView blob, ByteView signature) {
  return requestHeader(user, "publickey").boolean(true).string(algorithm).string(blob).string(signature).take();
}

// The false flag marks a plain password request, not a password change.
Bytes passwordRequest(std::string_view user, std::string_view password) {
  return requestHeader(user, "password").boolean(false).string(password).take();
}

// The layout matches publicKeySigned without its signature, preceded by the session id as a
// string, and the byte 1 is the true flag. Any difference from what the library signs makes
// verification fail.
Bytes signedData(ByteView session, std::string_view user, std::string_view algorithm, ByteView blob) {
  return Writer()
      .string(session)
      .byte(50)
      .string(user)
      .string("ssh-connection")
      .string("publickey")
      .byte(1)
      .string(algorithm)
      .string(blob)
      .take();
}

// Keys are matched by blob, so allowing the same key again replaces its name.
void KeyPolicy::allow(const Signer& signer, std::string name) {
  known[signer.publicKey()->blob()] = Permissions{{"key", std::move(name)}};
}

PublicKeyCallback KeyPolicy::callback() {
  // The lambda captures this, so the policy must outlive any server that uses the callback. Each
  // call is recorded before the lookup, so refused keys appear in calls too.
  return [this](const AuthMetadata& meta, const PublicKey& key) -> AuthVerdict {
    calls.push_back({meta.user, fingerprintSha256(key)});
    auto it = known.find(key.blob());
    if (it == known.end()) return std::unexpected("unknown key " + fingerprintSha256(key));
    return it->second;
  };
}

ServerAuthConfig keysOnly(PublicKeyCallback callback, std::string banner) {
  ServerAuthConfig config;
  config.publicKey = std::move(callback);
  config.banner = std::move(banner);
  return config;
}

ServerAuth startedServer(ServerAuthConfig config) {
  // The session id and address are fixed. The service request is handled here so that the returned
  // server is already past the service phase; its reply is dropped.
  ServerAuth server(std::move(config), sessionId(), "192.0.2.1:2222");
  auto accepted = server.handle(serviceRequest("ssh-userauth"));
  EXPECT_TRUE(accepted.has_value());
  return server;
}

std::string describeClientMessage(ByteView payload) {
  Reader in(payload);
  auto type = in.byte();
  if (type && *type == 5) return "service";
  // Any other type is described by its number, and a missing type byte shows as 0.
  if (!type || *type != 50) return "message " + std::to_string(type ? *type : 0);
  (void)in.text();
  (void)in.text();
  auto method = in.text();
  if (!method) return "malformed";
  // The user and service are skipped. Methods other than publickey are described by their name
  // alone, such as "none" or "password".
  if (*method != "publickey") return std::string(*method);
  auto hasSignature = in.boolean();
  auto algorithm = in.text();
  if (!hasSignature || !algorithm) return "malformed";
  return (*hasSignature ? "signed " : "query ") + std::string(*algorithm);
}

Transcript runPair(ServerAuth& server, ClientAuth& client) {
  Transcript transcript;
  std::deque<Bytes> toServer;
  std::deque<Bytes> toClient;
  for (auto& payload : client.start().send) toServer.push_back(std::move(payload));

  // Bounded so a machine that loops cannot hang the test.
  for (int round = 0; round < 200 && (!toServer.empty() || !toClient.empty()); ++round) {
    if (!toServer.empty()) {
      Bytes payload = std::move(toServer.front());
      toServer.pop_front();
      transcript.clientSent.push_back(describeClientMessage(payload));
      auto step = server.handle(payload);
      if (!step) {
        transcript.serverError = step.error();
        return transcript;
      }
      for (auto& out : step->send) toClient.push_back(std::move(out));
      continue;
    }
    Bytes payload = std::move(toClient.front());
    toClient.pop_front();
    auto step = client.handle(payload);
    // The client may ask for several signatures in a row. Each one is answered at once, and a
    // failed sign() result is passed on through provideSignature like any other.
    while (step && step->sign) {
      SignatureRequest request = std::move(*step->sign);
      step = client.provideSignature(request.signer->sign(request.data, request.algorithm));
    }
    if (!step) {
      transcript.clientError = step.error();
      return transcript;
    }
    for (auto& out : step->send) toServer.push_back(std::move(out));
  }
  return transcript;
}

// Both wrappers share ownership of the wrapped signer.
SignerPtr failingSigner(SignerPtr key) { return std::make_shared<FailingSigner>(std::move(key)); }
SignerPtr wrongAlgorithmSigner(SignerPtr rsaKey) { return std::make_shared<WrongAlgorithmSigner>(std::move(rsaKey)); }

}  // namespace talvex::ssh::authtest
