// ServerAuth and ClientAuth run against each other in memory: every kind of user key, the RSA
// signature algorithm chosen from server-sig-algs, passwords, and the client's handling of keys
// that are refused, fail to sign, or sign later.
#include <algorithm>

#include <gtest/gtest.h>

#include "auth_fixtures.h"
#include "ssh/auth/auth_error.h"
#include "ssh/auth/user_key_algorithms.h"
#include "ssh/transport/algorithms.h"
#include "ssh/keys/public_key.h"
#include "ssh/wire/writer.h"

namespace talvex::ssh {
namespace {

using namespace authtest;

// A source handing out `keys` in order, counting how often it was asked.
SignerSource sourceOf(std::vector<SignerPtr> keys, int* asked = nullptr) {
  // The lambda owns its copy of `keys` and a cursor. After the last key, every later call returns
  // nullptr, which the client reads as having no more keys. `asked` counts every call, including
  // the one that returns nullptr.
  return [keys = std::move(keys), next = size_t(0), asked]() mutable -> SignerPtr {
    if (asked != nullptr) ++*asked;
    return next < keys.size() ? keys[next++] : nullptr;
  };
}

// The only method is public key, fed by sourceOf. serverSigAlgs is left unset, which the RSA cases
// below treat as a server that sent no list.
ClientAuthConfig keyClient(std::vector<SignerPtr> keys, int* asked = nullptr) {
  ClientAuthConfig config;
  config.user = "alice";
  config.methods.push_back(PublicKeyAuth{sourceOf(std::move(keys), asked)});
  return config;
}

using Lines = std::vector<std::string>;

// Each case pairs a key kind with what the server put in server-sig-algs and the signature
// algorithm the client must pick. The policy's label for the key is that same name, so the
// resulting permission also shows which algorithm passed.
TEST(AuthPair, EveryUserKeyKindAuthenticates) {
  struct Case {
    KeyKind kind;
    // nullopt means no server-sig-algs was received at all, which is not the same as a list that
    // lacks the RSA SHA-2 names.
    std::optional<std::vector<std::string>> serverSigAlgs;
    std::string algorithm;
  };
  // Only RSA depends on the list. The full verified list gives rsa-sha2-512, a list with
  // rsa-sha2-256 and ssh-rsa gives rsa-sha2-256, and both no list and an ed25519-only list fall
  // back to ssh-rsa; every other kind signs under its own name.
  const Case cases[] = {
      {KeyKind::ed25519, std::nullopt, "ssh-ed25519"},
      {KeyKind::p256, std::nullopt, "ecdsa-sha2-nistp256"},
      {KeyKind::p384, serverSignatureAlgorithms(), "ecdsa-sha2-nistp384"},
      {KeyKind::p521, std::nullopt, "ecdsa-sha2-nistp521"},
      // RFC 8332 section 3.3: SHA-512 over SHA-256 when both are listed, ssh-rsa when the server
      // lists neither or sends no list at all.
      {KeyKind::rsa, serverSignatureAlgorithms(), "rsa-sha2-512"},
      {KeyKind::rsa, std::vector<std::string>{"ssh-ed25519", "rsa-sha2-256", "ssh-rsa"}, "rsa-sha2-256"},
      {KeyKind::rsa, std::nullopt, "ssh-rsa"},
      {KeyKind::rsa, std::vector<std::string>{"ssh-ed25519"}, "ssh-rsa"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.algorithm);
    auto key = testKey(c.kind);
    KeyPolicy policy;
    // The second argument becomes the value of the "key" permission when this key is accepted.
    policy.allow(*key, c.algorithm);
    // The server and client must share sessionId(), because the signature covers it.
    ServerAuth server(keysOnly(policy.callback()), sessionId(), "192.0.2.1:2222");
    ClientAuthConfig config = keyClient({key});
    config.serverSigAlgs = c.serverSigAlgs;
    ClientAuth client(std::move(config), sessionId());

    // runPair passes payloads back and forth between the two machines. The Transcript holds each
    // side's error and the client's messages, reduced to short descriptions.
    Transcript t = runPair(server, client);
    // The streamed message is evaluated only when the assertion fails, that is, when an error is
    // present.
    ASSERT_FALSE(t.serverError) << t.serverError->message();
    ASSERT_FALSE(t.clientError) << t.clientError->message();
    // The key is queried first and signs only after PK_OK.
    EXPECT_EQ(t.clientSent, (Lines{"service", "none", "query " + c.algorithm, "signed " + c.algorithm}));
    ASSERT_TRUE(server.succeeded());
    EXPECT_EQ(server.result().user, "alice");
    EXPECT_EQ(server.result().method, "publickey");
    // Permissions come straight from the policy callback's verdict for the key that signed.
    EXPECT_EQ(server.result().permissions, (Permissions{{"key", c.algorithm}}));
    EXPECT_TRUE(client.succeeded());
    EXPECT_EQ(client.method(), "publickey");
  }
}

// The same refused key appears twice in the source, then an accepted key, then one that would also
// be accepted but must never be pulled.
TEST(AuthPair, RefusedKeysAreSkippedAndTheSourceIsAskedOnlyAsNeeded) {
  auto refused = testKey(KeyKind::ed25519, 1);
  auto accepted = testKey(KeyKind::rsa);
  auto neverOffered = testKey(KeyKind::p256);
  KeyPolicy policy;
  policy.allow(*accepted, "rsa");
  policy.allow(*neverOffered, "p256");
  ServerAuth server(keysOnly(policy.callback()), sessionId(), "192.0.2.1:2222");
  int asked = 0;
  // Source order: refused, refused, accepted, neverOffered.
  ClientAuthConfig config = keyClient({refused, refused, accepted, neverOffered}, &asked);
  config.serverSigAlgs = serverSignatureAlgorithms();
  ClientAuth client(std::move(config), sessionId());

  Transcript t = runPair(server, client);
  ASSERT_FALSE(t.clientError) << t.clientError->message();
  // The repeated key is offered once.
  EXPECT_EQ(t.clientSent, (Lines{"service", "none", "query ssh-ed25519", "query rsa-sha2-512", "signed rsa-sha2-512"}));
  // Three pulls: the refused key, its duplicate (skipped without a query), and the accepted key.
  // Success stops the client before a fourth pull.
  EXPECT_EQ(asked, 3);
  ASSERT_TRUE(server.succeeded());
  // The "rsa" label proves that the accepted key succeeded, not neverOffered.
  EXPECT_EQ(server.result().permissions, (Permissions{{"key", "rsa"}}));
}

// The policy allows nothing, so the server refuses both keys and the client runs out.
TEST(AuthPair, RunningOutOfKeysFailsOnBothSides) {
  auto a = testKey(KeyKind::ed25519, 1);
  auto b = testKey(KeyKind::p384);
  KeyPolicy policy;
  ServerAuth server(keysOnly(policy.callback()), sessionId(), "192.0.2.1:2222");
  ClientAuth client(keyClient({a, b}), sessionId());

  Transcript t = runPair(server, client);
  ASSERT_TRUE(t.clientError);
  // publickey appears once in the attempted list, although two keys were queried under it.
  EXPECT_EQ(t.clientError->message(),
            "ssh: unable to authenticate, attempted methods [none publickey], no supported methods remain");
  // 14 is the SSH disconnect reason for no more authentication methods available.
  EXPECT_EQ(disconnectReason(*t.clientError), 14u);
  EXPECT_FALSE(server.succeeded());
  // The failure text lists each rejection in order, after its fixed prefix. Each refused key is
  // named by its SHA-256 fingerprint.
  EXPECT_EQ(server.failure().message(), "[ssh: no auth passed yet, unknown key " + fingerprintSha256(*a->publicKey()) +
                                            ", unknown key " + fingerprintSha256(*b->publicKey()) + "]");
}

// Both broken signers wrap the RSA key. One returns an error from sign, and the other signs with
// ssh-rsa when rsa-sha2-512 was requested. The client must drop that key and go on to the ed25519
// key rather than give up.
TEST(AuthPair, ASignerThatFailsCostsOnlyItsKey) {
  auto rsa = testKey(KeyKind::rsa);
  auto ed = testKey(KeyKind::ed25519);
  struct Case {
    const char* name;
    SignerPtr broken;
  };
  const Case cases[] = {
      {"sign fails", failingSigner(rsa)},
      {"signs with ssh-rsa when asked for rsa-sha2-512", wrongAlgorithmSigner(rsa)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KeyPolicy policy;
    policy.allow(*rsa, "rsa");
    policy.allow(*ed, "ed");
    ServerAuth server(keysOnly(policy.callback()), sessionId(), "192.0.2.1:2222");
    // The broken RSA signer comes first, so its query gets PK_OK before the signing problem shows.
    ClientAuthConfig config = keyClient({c.broken, ed});
    config.serverSigAlgs = serverSignatureAlgorithms();
    ClientAuth client(std::move(config), sessionId());

    Transcript t = runPair(server, client);
    ASSERT_FALSE(t.clientError) << t.clientError->message();
    // No signed rsa-sha2-512 request was ever sent; after the failed signature the client went
    // straight to querying the next key.
    EXPECT_EQ(t.clientSent, (Lines{"service", "none", "query rsa-sha2-512", "query ssh-ed25519", "signed ssh-ed25519"}));
    ASSERT_TRUE(server.succeeded());
    EXPECT_EQ(server.result().permissions, (Permissions{{"key", "ed"}}));
  }
}

TEST(AuthPair, SignatureForAnotherSessionIsRefused) {
  auto key = testKey(KeyKind::ed25519);
  KeyPolicy policy;
  policy.allow(*key, "ed");
  ServerAuth server(keysOnly(policy.callback()), sessionId(), "192.0.2.1:2222");
  // The client holds a session id that differs from the server's, so the data it signs is not the
  // data the server checks.
  ClientAuth client(keyClient({key}), Bytes(32, 0x77));

  Transcript t = runPair(server, client);
  ASSERT_TRUE(t.clientError);
  EXPECT_FALSE(server.succeeded());
  // Only the failed signature is recorded; the first none and the accepted query leave no
  // rejection.
  ASSERT_EQ(server.failure().rejections.size(), 1u);
  EXPECT_NE(server.failure().rejections[0].find("did not verify"), std::string::npos);
}

// Each case sets whether the server installs a password callback, the password the client
// supplies, the client error expected (if any), and how often the password source should be
// called.
TEST(AuthPair, Passwords) {
  struct Case {
    const char* name;
    bool serverTakesPasswords;
    std::string password;
    std::optional<std::string> clientError;
    int passwordAsked;
  };
  const Case cases[] = {
      {"right password", true, "correct horse", std::nullopt, 1},
      {"wrong password", true, "battery staple",
       "ssh: unable to authenticate, attempted methods [none password], no supported methods remain", 1},
      {"server without passwords", false, "correct horse",
       "ssh: unable to authenticate, attempted methods [none], no supported methods remain", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The policy allows no keys, and the config carries a banner.
    ServerAuthConfig serverConfig = keysOnly(KeyPolicy().callback(), "welcome\n");
    if (c.serverTakesPasswords) {
      // The callback checks the user, the remote address from AuthMetadata and the password; its
      // error text becomes the rejection.
      serverConfig.password = [](const AuthMetadata& meta, std::string_view password) -> AuthVerdict {
        if (meta.user == "alice" && meta.remoteAddress == "192.0.2.1:2222" && password == "correct horse") {
          return Permissions{{"via", "password"}};
        }
        return std::unexpected("wrong password for " + meta.user);
      };
    }
    ServerAuth server(std::move(serverConfig), sessionId(), "192.0.2.1:2222");

    int asked = 0;
    std::vector<std::string> banners;
    ClientAuthConfig config;
    config.user = "alice";
    // The public key method comes first but has no keys, so the client goes straight on to
    // password.
    config.methods.push_back(PublicKeyAuth{sourceOf({})});
    // The source captures the case by reference and is called once for each password attempt.
    config.methods.push_back(PasswordAuth{[&]() -> base::Result<SecretBytes> {
      ++asked;
      return SecretBytes(asBytes(c.password));
    }});
    config.banner = [&](std::string_view text) { banners.emplace_back(text); };
    ClientAuth client(std::move(config), sessionId());

    Transcript t = runPair(server, client);
    // If the server doesn't offer password, the source is never called. A wrong password is asked
    // for once and not retried.
    EXPECT_EQ(asked, c.passwordAsked);
    // The banner reaches the client exactly once in every case, whether or not authentication
    // succeeds.
    EXPECT_EQ(banners, std::vector<std::string>{"welcome\n"});
    // The attempted list names only methods that sent a request, so the key method with no keys
    // never appears in it.
    if (c.clientError) {
      ASSERT_TRUE(t.clientError);
      EXPECT_EQ(t.clientError->message(), *c.clientError);
      EXPECT_FALSE(server.succeeded());
    } else {
      ASSERT_FALSE(t.clientError) << t.clientError->message();
      EXPECT_EQ(client.method(), "password");
      ASSERT_TRUE(server.succeeded());
      EXPECT_EQ(server.result().permissions, (Permissions{{"via", "password"}}));
    }
  }
}

// The caller signs whenever it likes (an agent answers over a socket); a banner may arrive meanwhile.
TEST(AuthPair, SignatureMayBeProvidedLater) {
  auto key = testKey(KeyKind::p521);
  KeyPolicy policy;
  policy.allow(*key, "p521");
  ServerAuth server(keysOnly(policy.callback()), sessionId(), "192.0.2.1:2222");
  std::vector<std::string> banners;
  ClientAuthConfig config = keyClient({key});
  config.banner = [&](std::string_view text) { banners.emplace_back(text); };
  // The exchange is driven by hand here, so that the signature request can be held open while
  // other messages arrive.
  ClientAuth client(std::move(config), sessionId());

  // Passes each payload of `step` to the server and returns the single reply payload.
  auto toServer = [&](const std::vector<Bytes>& payloads) {
    std::vector<Bytes> replies;
    for (const auto& payload : payloads) {
      // One server step may send several payloads, for example a banner before its failure, and
      // all of them are collected.
      auto step = server.handle(payload);
      EXPECT_TRUE(step.has_value());
      if (step) replies.insert(replies.end(), step->send.begin(), step->send.end());
    }
    return replies;
  };
  // provideSignature fails while no signature request is pending.
  EXPECT_FALSE(client.provideSignature(Bytes{}).has_value()) << "nothing was asked to be signed yet";

  // start() yields the service request, and the server's reply seeds the loop.
  std::vector<Bytes> replies = toServer(client.start().send);
  std::optional<SignatureRequest> pending;
  // The loop needs three rounds: service accept leads to none, failure leads to a query, and PK_OK
  // leads to a sign request. It stops as soon as a sign request appears; that step sends nothing.
  for (int round = 0; round < 3 && !pending; ++round) {
    std::vector<Bytes> next;
    for (const auto& reply : replies) {
      auto step = client.handle(reply);
      ASSERT_TRUE(step.has_value()) << step.error().message();
      if (step->sign) pending = std::move(step->sign);
      auto more = toServer(step->send);
      next.insert(next.end(), more.begin(), more.end());
    }
    replies = std::move(next);
  }
  ASSERT_TRUE(pending);
  // The request names the key's algorithm. pending->data is exactly what must be signed.
  EXPECT_EQ(pending->algorithm, "ecdsa-sha2-nistp521");
  // The server has answered only the query, because no signed request has been sent yet.
  EXPECT_FALSE(server.succeeded());

  // A banner (message 53: text, then an empty language tag) arriving while the signature is
  // pending goes to the banner callback, gets no reply, and leaves the pending request in place.
  auto banner = client.handle(Writer().byte(53).string("still there?").string("").take());
  ASSERT_TRUE(banner.has_value());
  EXPECT_TRUE(banner->send.empty());
  EXPECT_EQ(banners, std::vector<std::string>{"still there?"});

  // Signing happens outside the client; provideSignature builds the signed request from its
  // result.
  auto step = client.provideSignature(pending->signer->sign(pending->data, pending->algorithm));
  ASSERT_TRUE(step.has_value());
  auto success = toServer(step->send);
  ASSERT_TRUE(server.succeeded());
  ASSERT_EQ(success.size(), 1u);
  auto done = client.handle(success[0]);
  ASSERT_TRUE(done.has_value());
  EXPECT_TRUE(done->succeeded);
  EXPECT_TRUE(client.succeeded());
}

}  // namespace
}  // namespace talvex::ssh

namespace talvex::ssh {
namespace {

// The transport advertises server-sig-algs before authentication exists; what it advertises must be
// exactly what the server's authentication verifies.
TEST(ServerSigAlgs, TransportAdvertisesWhatAuthenticationVerifies) {
  // Sorting both lists makes the comparison ignore order. Duplicates would still count.
  auto advertised = advertisedSignatureAlgorithms();
  auto verified = serverSignatureAlgorithms();
  std::sort(advertised.begin(), advertised.end());
  std::sort(verified.begin(), verified.end());
  EXPECT_EQ(advertised, verified);
}

}  // namespace
}  // namespace talvex::ssh
