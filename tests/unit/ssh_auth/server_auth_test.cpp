// ServerAuth against a client scripted by hand: the requests a well-behaved client never sends,
// and the rules that bind permissions to the key that signed.
#include <gtest/gtest.h>

#include "auth_fixtures.h"
#include "ssh/auth/auth_error.h"
#include "ssh/keys/public_key.h"
#include "ssh/wire/reader.h"
#include "ssh/wire/writer.h"

namespace talvex::ssh {
namespace {

using namespace authtest;

// The message number of each payload sent.
std::vector<int> types(const ServerAuthStep& step) {
  // An empty payload maps to -1, so it can't be mistaken for a real message number.
  std::vector<int> out;
  for (const auto& payload : step.send) out.push_back(payload.empty() ? -1 : payload[0]);
  return out;
}

// A signed request made with `signer`, naming `algorithm` and `blob`, signed over `session` with
// the signature algorithm `signatureAlgorithm`.
Bytes signedRequest(const Signer& signer, std::string_view user, std::string_view algorithm, ByteView blob,
                    std::string_view signatureAlgorithm, ByteView session = sessionId()) {
  // The signature algorithm may differ from the request's algorithm and the session from this one,
  // which lets tests build mismatched requests on purpose.
  auto signature = signer.sign(signedData(session, user, algorithm, blob), signatureAlgorithm);
  EXPECT_TRUE(signature.has_value());
  return publicKeySigned(user, algorithm, blob, *signature);
}

// This overload gives a consistent request: the signer's own blob, one algorithm for both request
// and signature, and this session.
Bytes signedRequest(const Signer& signer, std::string_view user, std::string_view algorithm) {
  return signedRequest(signer, user, algorithm, signer.publicKey()->blob(), algorithm);
}

// Key A is queried and gets PK_OK, then key B signs. The verdict must come from a fresh policy
// call for B, never from the answer about A.
TEST(ServerAuth, PermissionsBelongToTheKeyThatSignedNotTheOneQueried) {
  auto keyA = testKey(KeyKind::ed25519, 0);
  auto keyB = testKey(KeyKind::ed25519, 1);
  for (bool bKnown : {false, true}) {
    SCOPED_TRACE(bKnown ? "B known" : "B unknown");
    KeyPolicy policy;
    policy.allow(*keyA, "A");
    if (bKnown) policy.allow(*keyB, "B");
    ServerAuth server = startedServer(keysOnly(policy.callback()));

    auto query = server.handle(publicKeyQuery("alice", "ssh-ed25519", keyA->publicKey()->blob()));
    ASSERT_TRUE(query.has_value());
    EXPECT_EQ(types(*query), std::vector<int>{60});

    auto signedByB = server.handle(signedRequest(*keyB, "alice", "ssh-ed25519"));
    ASSERT_TRUE(signedByB.has_value());
    // policy.calls records each verdict asked for. The second call must carry B's fingerprint.
    ASSERT_EQ(policy.calls.size(), 2u);
    EXPECT_EQ(policy.calls[1].fingerprint, fingerprintSha256(*keyB->publicKey()));
    if (bKnown) {
      ASSERT_TRUE(server.succeeded());
      EXPECT_EQ(types(*signedByB), std::vector<int>{52});
      EXPECT_EQ(server.result().permissions, (Permissions{{"key", "B"}}));
    } else {
      EXPECT_FALSE(server.succeeded());
      EXPECT_EQ(types(*signedByB), std::vector<int>{51});
    }
  }
}

// The request names A's blob but B signs, so verification under A's key fails.
TEST(ServerAuth, SignatureByAnotherKeyOverTheQueriedBlobFails) {
  auto keyA = testKey(KeyKind::ed25519, 0);
  auto keyB = testKey(KeyKind::ed25519, 1);
  KeyPolicy policy;
  policy.allow(*keyA, "A");
  ServerAuth server = startedServer(keysOnly(policy.callback()));
  ASSERT_TRUE(server.handle(publicKeyQuery("alice", "ssh-ed25519", keyA->publicKey()->blob())));
  auto step = server.handle(signedRequest(*keyB, "alice", "ssh-ed25519", keyA->publicKey()->blob(), "ssh-ed25519"));
  ASSERT_TRUE(step.has_value());
  EXPECT_EQ(types(*step), std::vector<int>{51});
  EXPECT_FALSE(server.succeeded());
  EXPECT_NE(server.failure().message().find("did not verify"), std::string::npos) << server.failure().message();
}

// The query names one user and the signed request another. Each is judged for its own user, and
// success goes to the user of the signed request.
TEST(ServerAuth, EveryRequestIsJudgedForItsOwnUser) {
  auto key = testKey(KeyKind::ed25519);
  KeyPolicy policy;
  policy.allow(*key, "K");
  ServerAuth server = startedServer(keysOnly(policy.callback()));
  ASSERT_TRUE(server.handle(publicKeyQuery("alice", "ssh-ed25519", key->publicKey()->blob())));
  ASSERT_TRUE(server.handle(signedRequest(*key, "bob", "ssh-ed25519")));
  ASSERT_TRUE(server.succeeded());
  EXPECT_EQ(server.result().user, "bob");
  ASSERT_EQ(policy.calls.size(), 2u);
  EXPECT_EQ(policy.calls[0].user, "alice");
  EXPECT_EQ(policy.calls[1].user, "bob");
}

TEST(ServerAuth, SignatureMustCoverThisSession) {
  auto key = testKey(KeyKind::ed25519);
  KeyPolicy policy;
  policy.allow(*key, "K");
  ServerAuth server = startedServer(keysOnly(policy.callback()));
  Bytes otherSession(32, 0x11);
  auto step = server.handle(
      signedRequest(*key, "alice", "ssh-ed25519", key->publicKey()->blob(), "ssh-ed25519", otherSession));
  ASSERT_TRUE(step.has_value());
  EXPECT_EQ(types(*step), std::vector<int>{51});
  EXPECT_FALSE(server.succeeded());
  // The signature is checked before any verdict is requested, so the policy is never called.
  EXPECT_TRUE(policy.calls.empty()) << "no verdict is asked for a key whose signature failed";
}

// A request is accepted only when the signature algorithm equals the request's algorithm and both
// fit the key type. ssh-ed448 and ssh-dss are refused even though the signature underneath is
// valid ed25519.
TEST(ServerAuth, SignatureAlgorithmMustMatchTheRequestAndTheKey) {
  auto rsa = testKey(KeyKind::rsa);
  auto ed = testKey(KeyKind::ed25519);
  struct Case {
    const char* name;
    SignerPtr signer;
    std::string requestAlgorithm;
    std::string signatureAlgorithm;
    bool accepted;
  };
  const Case cases[] = {
      {"rsa-sha2-256 as asked", rsa, "rsa-sha2-256", "rsa-sha2-256", true},
      {"ssh-rsa as asked", rsa, "ssh-rsa", "ssh-rsa", true},
      {"asks sha2-512, signs sha1", rsa, "rsa-sha2-512", "ssh-rsa", false},
      {"asks sha1, signs sha2-512", rsa, "ssh-rsa", "rsa-sha2-512", false},
      {"ed25519 name on an rsa key", rsa, "ssh-ed25519", "rsa-sha2-512", false},
      {"rsa name on an ed25519 key", ed, "rsa-sha2-512", "ssh-ed25519", false},
      {"unknown algorithm", ed, "ssh-ed448", "ssh-ed25519", false},
      {"dsa is not accepted", ed, "ssh-dss", "ssh-ed25519", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KeyPolicy policy;
    policy.allow(*c.signer, "K");
    ServerAuth server = startedServer(keysOnly(policy.callback()));
    auto step = server.handle(signedRequest(*c.signer, "alice", c.requestAlgorithm, c.signer->publicKey()->blob(),
                                            c.signatureAlgorithm));
    ASSERT_TRUE(step.has_value());
    EXPECT_EQ(server.succeeded(), c.accepted) << server.failure().message();
    EXPECT_EQ(types(*step), std::vector<int>{c.accepted ? 52 : 51});
  }
}

// The first none is free, and an accepted query never counts. The list then counts the unknown
// query (1), the wrong password (2), keyboard-interactive (3), the unknown signer (4) and the
// second none (5). The final password (6) is fatal with reason 14.
TEST(ServerAuth, SixthFailureIsFatalAndListsEveryRejection) {
  auto known = testKey(KeyKind::ed25519, 0);
  auto unknown = testKey(KeyKind::ed25519, 1);
  KeyPolicy policy;
  policy.allow(*known, "K");
  ServerAuthConfig config = keysOnly(policy.callback());
  // This password callback refuses everything.
  config.password = [](const AuthMetadata&, std::string_view) -> AuthVerdict { return std::unexpected("wrong password"); };
  ServerAuth server = startedServer(std::move(config));
  std::string unknownText = "unknown key " + fingerprintSha256(*unknown->publicKey());

  // Neither the first "none" nor a query that is accepted counts.
  auto none = server.handle(noneRequest("alice"));
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(types(*none), std::vector<int>{51});
  // The keyboard-interactive request is hand-built with its two trailing empty strings; the server
  // has no such method.
  const Bytes failing[] = {
      publicKeyQuery("alice", "ssh-ed25519", unknown->publicKey()->blob()),
      passwordRequest("alice", "guess"),
      Writer().byte(50).string("alice").string("ssh-connection").string("keyboard-interactive").string("").string("").take(),
      publicKeyQuery("alice", "ssh-ed25519", known->publicKey()->blob()),  // accepted: not a failure
      signedRequest(*unknown, "alice", "ssh-ed25519"),
      noneRequest("alice"),  // only the first "none" is free
  };
  for (const auto& request : failing) {
    auto step = server.handle(request);
    ASSERT_TRUE(step.has_value()) << step.error().message();
  }
  auto last = server.handle(passwordRequest("alice", "another guess"));
  ASSERT_FALSE(last.has_value());
  EXPECT_EQ(disconnectReason(last.error()), 14u);
  // The error text lists every counted rejection in order, including the fatal one.
  std::string expected = "[ssh: no auth passed yet, " + unknownText + ", wrong password, ssh: unknown method \"keyboard-interactive\", " +
                         unknownText + ", ssh: \"none\" requested again, wrong password]";
  EXPECT_EQ(last.error().message(), expected);
  EXPECT_EQ(server.failure().message(), expected);

  // Nothing more is listened to.
  size_t calls = policy.calls.size();
  // After the fatal failure, even a valid signed request is refused and the policy is not
  // consulted.
  EXPECT_FALSE(server.handle(signedRequest(*known, "alice", "ssh-ed25519")).has_value());
  EXPECT_EQ(policy.calls.size(), calls);
}

TEST(ServerAuth, FailureTextBeforeAnyRejection) {
  // With an empty config and no requests, the text is only the prefix, and toError still gives
  // reason 14.
  ServerAuth server({}, sessionId(), "192.0.2.1:2222");
  EXPECT_EQ(server.failure().message(), "[ssh: no auth passed yet]");
  EXPECT_EQ(disconnectReason(server.failure().toError()), 14u);
}

// Messages only a server sends (51, 52, 53, 60), connection-layer messages (80, 90, 98), a second
// service request (5) and a disconnect (1) are all protocol errors here, and none reaches the
// policy.
TEST(ServerAuth, ServerOnlyAndConnectionMessagesFromTheClientAreFatalWithoutSideEffect) {
  auto key = testKey(KeyKind::ed25519);
  const Bytes messages[] = {
      Writer().byte(51).nameList({"publickey"}).boolean(false).take(),
      Writer().byte(52).take(),
      Writer().byte(53).string("hi").string("").take(),
      Writer().byte(60).string("ssh-ed25519").string(key->publicKey()->blob()).take(),
      Writer().byte(80).string("tcpip-forward").boolean(true).string("0.0.0.0").u32(22).take(),
      Writer().byte(90).string("session").u32(0).u32(65536).u32(32768).take(),
      Writer().byte(98).u32(0).string("exec").boolean(false).string("id").take(),
      Writer().byte(5).string("ssh-userauth").take(),  // the service was already accepted
      Writer().byte(1).u32(11).string("bye").string("").take(),
  };
  for (const auto& message : messages) {
    SCOPED_TRACE(int(message[0]));
    KeyPolicy policy;
    policy.allow(*key, "K");
    ServerAuth server = startedServer(keysOnly(policy.callback()));
    auto step = server.handle(message);
    ASSERT_FALSE(step.has_value());
    EXPECT_EQ(disconnectReason(step.error()), 2u);
    // The machine stays failed: a valid request afterwards is not even looked at.
    EXPECT_FALSE(server.handle(signedRequest(*key, "alice", "ssh-ed25519")).has_value());
    EXPECT_FALSE(server.succeeded());
    EXPECT_TRUE(policy.calls.empty());
  }
}

// Reason 7 (service not available) covers a request for an unknown service or authentication for a
// service other than ssh-connection. Reason 2 covers a request sent before any service request.
TEST(ServerAuth, ServiceRequestsAreChecked) {
  struct Case {
    const char* name;
    std::vector<Bytes> messages;
    uint32_t reason;
  };
  const Case cases[] = {
      {"unknown service", {serviceRequest("ssh-connection")}, 7},
      {"request before service", {noneRequest("alice")}, 2},
      {"auth for another service", {serviceRequest("ssh-userauth"), Writer().byte(50).string("alice").string("ssh-agent").string("none").take()}, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerAuth server({}, sessionId(), "192.0.2.1:2222");
    // The step starts default-constructed; every case has at least one message, so it always holds
    // the last message's result.
    base::Result<ServerAuthStep> step;
    for (const auto& message : c.messages) step = server.handle(message);
    ASSERT_FALSE(step.has_value());
    EXPECT_EQ(disconnectReason(step.error()), c.reason);
  }
}

// The none failure lists publickey, and also password when a callback is installed; partial
// success is false. Without a callback, a password request becomes a named rejection.
TEST(ServerAuth, NoneListsPasswordOnlyWhenInstalled) {
  for (bool withPassword : {false, true}) {
    SCOPED_TRACE(withPassword);
    ServerAuthConfig config = keysOnly(KeyPolicy().callback());
    int passwordCalls = 0;
    if (withPassword) {
      config.password = [&](const AuthMetadata& meta, std::string_view password) -> AuthVerdict {
        ++passwordCalls;
        if (meta.user == "alice" && password == "secret") return Permissions{{"via", "password"}};
        return std::unexpected("wrong password");
      };
    }
    ServerAuth server = startedServer(std::move(config));
    auto none = server.handle(noneRequest("alice"));
    ASSERT_TRUE(none.has_value());
    ASSERT_EQ(none->send.size(), 1u);
    // subspan(1) skips the message number.
    Reader failure(ByteView(none->send[0]).subspan(1));
    std::vector<std::string> expected{"publickey"};
    if (withPassword) expected.emplace_back("password");
    EXPECT_EQ(*failure.nameList(), expected);
    EXPECT_FALSE(*failure.boolean());

    auto step = server.handle(passwordRequest("alice", "secret"));
    ASSERT_TRUE(step.has_value());
    EXPECT_EQ(server.succeeded(), withPassword);
    EXPECT_EQ(passwordCalls, withPassword ? 1 : 0);
    if (withPassword) {
      EXPECT_EQ(server.result().method, "password");
      EXPECT_EQ(server.result().permissions, (Permissions{{"via", "password"}}));
    } else {
      EXPECT_EQ(server.failure().rejections, std::vector<std::string>{"ssh: password auth not configured"});
    }
  }
}

// The change flag is TRUE (old and new password follow), and the request gets a failure without
// calling the callback, even though that callback accepts everything.
TEST(ServerAuth, PasswordChangeIsRefused) {
  int calls = 0;
  ServerAuthConfig config;
  config.password = [&](const AuthMetadata&, std::string_view) -> AuthVerdict {
    ++calls;
    return Permissions{};
  };
  ServerAuth server = startedServer(std::move(config));
  auto step = server.handle(
      Writer().byte(50).string("alice").string("ssh-connection").string("password").boolean(true).string("old").string("new").take());
  ASSERT_TRUE(step.has_value());
  EXPECT_EQ(types(*step), std::vector<int>{51});
  EXPECT_EQ(calls, 0);
}

// Each case is a protocol error: bytes after the last field, missing fields, truncation, or a
// string length past the payload. The policy is never called, so parsing fails before any verdict.
TEST(ServerAuth, MalformedRequestsAreFatalNotCrashes) {
  auto key = testKey(KeyKind::ed25519);
  Bytes blob = key->publicKey()->blob();
  auto withTrailingByte = [](Bytes message) {
    message.push_back(0);
    return message;
  };
  Bytes validSigned = signedRequest(*key, "alice", "ssh-ed25519");
  // Cutting 10 bytes leaves the signature string's length pointing past the end.
  Bytes truncatedSigned(validSigned.begin(), validSigned.end() - 10);
  // The user string claims a length far beyond the payload.
  Bytes hugeLength = Writer().byte(50).u32(0xfffffff0).take();
  const std::pair<const char*, Bytes> cases[] = {
      {"empty payload", {}},
      {"none with trailing byte", withTrailingByte(noneRequest("alice"))},
      {"query with trailing byte", withTrailingByte(publicKeyQuery("alice", "ssh-ed25519", blob))},
      {"signed with trailing byte", withTrailingByte(validSigned)},
      {"password with trailing byte", withTrailingByte(passwordRequest("alice", "pw"))},
      {"truncated signature", truncatedSigned},
      {"user only", Writer().byte(50).string("alice").take()},
      {"publickey without its fields", Writer().byte(50).string("alice").string("ssh-connection").string("publickey").take()},
      {"string longer than the message", hugeLength},
  };
  for (const auto& [name, message] : cases) {
    SCOPED_TRACE(name);
    KeyPolicy policy;
    policy.allow(*key, "K");
    ServerAuthConfig config = keysOnly(policy.callback());
    config.password = [](const AuthMetadata&, std::string_view) -> AuthVerdict { return Permissions{}; };
    ServerAuth server = startedServer(std::move(config));
    auto step = server.handle(message);
    ASSERT_FALSE(step.has_value());
    EXPECT_EQ(disconnectReason(step.error()), 2u);
    EXPECT_FALSE(server.succeeded());
    EXPECT_TRUE(policy.calls.empty());
  }
}

// The outer request parses, but the key blob or signature inside does not. Such an attempt is one
// counted rejection answered with failure, not a disconnect.
TEST(ServerAuth, GarbageInsideTheKeyOrSignatureIsAFailedAttempt) {
  auto key = testKey(KeyKind::ed25519);
  Bytes blob = key->publicKey()->blob();
  Bytes badBlob = blob;
  badBlob.back() ^= 0xff;
  badBlob.push_back(7);  // no longer consumed to its end
  const std::pair<const char*, Bytes> cases[] = {
      {"signature blob not SSH encoded", publicKeySigned("alice", "ssh-ed25519", blob, toBytes("garbage"))},
      {"signature blob empty", publicKeySigned("alice", "ssh-ed25519", blob, {})},
      {"key blob malformed", publicKeyQuery("alice", "ssh-ed25519", badBlob)},
  };
  for (const auto& [name, message] : cases) {
    SCOPED_TRACE(name);
    KeyPolicy policy;
    policy.allow(*key, "K");
    ServerAuth server = startedServer(keysOnly(policy.callback()));
    auto step = server.handle(message);
    ASSERT_TRUE(step.has_value()) << step.error().message();
    EXPECT_EQ(types(*step), std::vector<int>{51});
    EXPECT_EQ(server.failure().rejections.size(), 1u);
    EXPECT_TRUE(policy.calls.empty());
  }
}

// The banner (text, then an empty language tag) precedes only the first reply; later replies are
// just the failure.
TEST(ServerAuth, BannerPrecedesTheFirstAnswerOnly) {
  ServerAuth server = startedServer(keysOnly(KeyPolicy().callback(), "Authorised use only\n"));
  auto first = server.handle(noneRequest("alice"));
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(types(*first), (std::vector<int>{53, 51}));
  Reader banner(ByteView(first->send[0]).subspan(1));
  EXPECT_EQ(*banner.text(), "Authorised use only\n");
  EXPECT_EQ(*banner.text(), "");
  EXPECT_TRUE(banner.atEnd());
  auto second = server.handle(noneRequest("alice"));
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(types(*second), std::vector<int>{51});
}

// After success, further requests get no reply and change nothing. The result keeps the first
// user, and the policy is asked only once.
TEST(ServerAuth, RequestsAfterSuccessAreIgnored) {
  auto key = testKey(KeyKind::p256);
  KeyPolicy policy;
  policy.allow(*key, "K");
  ServerAuth server = startedServer(keysOnly(policy.callback()));
  ASSERT_TRUE(server.handle(signedRequest(*key, "alice", "ecdsa-sha2-nistp256")));
  ASSERT_TRUE(server.succeeded());
  auto again = server.handle(signedRequest(*key, "mallory", "ecdsa-sha2-nistp256"));
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->send.empty());
  EXPECT_EQ(server.result().user, "alice");
  EXPECT_EQ(policy.calls.size(), 1u);
}

}  // namespace
}  // namespace talvex::ssh
