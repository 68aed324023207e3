// ClientAuth against a server scripted by hand: what it sends at each step, and the messages a
// server must never send it.
#include <gtest/gtest.h>

#include "auth_fixtures.h"
#include "ssh/auth/auth_error.h"
#include "ssh/keys/public_key.h"
#include "ssh/wire/reader.h"
#include "ssh/wire/writer.h"

namespace talvex::ssh {
namespace {

using namespace authtest;

// Hand-built server messages: 6 is service accept, 51 is failure (method name-list, then the
// partial-success flag), 52 is success, and 60 is PK_OK (which echoes the algorithm and the key
// blob).
Bytes serviceAccept() { return Writer().byte(6).string("ssh-userauth").take(); }
Bytes failure(const std::vector<std::string>& methods, bool partial = false) {
  return Writer().byte(51).nameList(methods).boolean(partial).take();
}
Bytes success() { return Writer().byte(52).take(); }
Bytes pkOk(std::string_view algorithm, ByteView blob) { return Writer().byte(60).string(algorithm).string(blob).take(); }

// The publickey source yields `keys` in order, then nullptr forever.
ClientAuthConfig keyClient(std::vector<SignerPtr> keys) {
  ClientAuthConfig config;
  config.user = "alice";
  config.methods.push_back(PublicKeyAuth{[keys, next = size_t(0)]() mutable -> SignerPtr {
    return next < keys.size() ? keys[next++] : nullptr;
  }});
  return config;
}

// Feeds `messages` in order, expecting each to be accepted; returns the last step.
ClientAuthStep feed(ClientAuth& client, const std::vector<Bytes>& messages) {
  // With no messages, the result is a default-constructed step.
  ClientAuthStep last;
  for (const auto& message : messages) {
    auto step = client.handle(message);
    EXPECT_TRUE(step.has_value()) << step.error().message();
    if (step) last = std::move(*step);
  }
  return last;
}

TEST(ClientAuth, SignedRequestCarriesASignatureOverTheRfc4252Data) {
  auto key = testKey(KeyKind::rsa);
  ClientAuthConfig config = keyClient({key});
  // Only rsa-sha2-256 is advertised, so the RSA key must be queried and signed under that name.
  config.serverSigAlgs = std::vector<std::string>{"rsa-sha2-256"};
  ClientAuth client(std::move(config), sessionId());
  auto start = client.start();
  ASSERT_EQ(start.send.size(), 1u);
  EXPECT_EQ(start.send[0], serviceRequest("ssh-userauth"));
  // Once the service is accepted, the first request is "none", which learns the server's methods.
  EXPECT_EQ(feed(client, {serviceAccept()}).send, std::vector<Bytes>{noneRequest("alice")});
  const Bytes& blob = key->publicKey()->blob();
  // A failure that lists publickey makes the client query the key, without a signature.
  EXPECT_EQ(feed(client, {failure({"publickey"})}).send,
            std::vector<Bytes>{publicKeyQuery("alice", "rsa-sha2-256", blob)});

  // PK_OK for the same algorithm and blob turns into a sign request. Nothing is sent until the
  // signature comes back.
  ClientAuthStep step = feed(client, {pkOk("rsa-sha2-256", blob)});
  ASSERT_TRUE(step.sign);
  EXPECT_TRUE(step.send.empty());
  // The data to be signed follows RFC 4252 section 7: the session id, then the request fields up
  // to and including the key blob.
  Bytes expectedData = signedData(sessionId(), "alice", "rsa-sha2-256", blob);
  EXPECT_EQ(step.sign->data, expectedData);
  EXPECT_EQ(step.sign->algorithm, "rsa-sha2-256");

  auto sent = client.provideSignature(step.sign->signer->sign(step.sign->data, step.sign->algorithm));
  ASSERT_TRUE(sent.has_value());
  ASSERT_EQ(sent->send.size(), 1u);
  // The signed request is parsed field by field: 50 is the user auth request, followed by user,
  // service, method, the TRUE flag that marks it signed, algorithm, blob and signature, and
  // nothing after.
  Reader in(sent->send[0]);
  EXPECT_EQ(*in.byte(), 50);
  EXPECT_EQ(*in.text(), "alice");
  EXPECT_EQ(*in.text(), "ssh-connection");
  EXPECT_EQ(*in.text(), "publickey");
  EXPECT_TRUE(*in.boolean());
  EXPECT_EQ(*in.text(), "rsa-sha2-256");
  auto sentBlob = in.string();
  ASSERT_TRUE(sentBlob);
  EXPECT_TRUE(std::equal(sentBlob->begin(), sentBlob->end(), blob.begin(), blob.end()));
  auto signature = in.string();
  ASSERT_TRUE(signature);
  EXPECT_TRUE(in.atEnd());
  // The signature must verify under the public key over exactly that data.
  EXPECT_TRUE(key->publicKey()->verify(expectedData, *signature).has_value());

  auto done = client.handle(success());
  ASSERT_TRUE(done.has_value());
  EXPECT_TRUE(done->succeeded);
}

// Sig algs set after start but before the query still decide the algorithm. With both SHA-2 names
// listed, SHA-512 wins.
TEST(ClientAuth, ServerSigAlgsMayArriveAfterStart) {
  auto key = testKey(KeyKind::rsa);
  ClientAuth client(keyClient({key}), sessionId());
  client.start();
  client.setServerSigAlgs({"rsa-sha2-512", "rsa-sha2-256"});
  ClientAuthStep step = feed(client, {serviceAccept(), failure({"publickey"})});
  ASSERT_EQ(step.send.size(), 1u);
  EXPECT_EQ(describeClientMessage(step.send[0]), "query rsa-sha2-512");
}

TEST(ClientAuth, MethodsTheServerDoesNotListAreNotTried) {
  int keysAsked = 0;
  ClientAuthConfig config;
  config.user = "alice";
  config.methods.push_back(PublicKeyAuth{[&]() -> SignerPtr {
    ++keysAsked;
    return testKey(KeyKind::ed25519);
  }});
  config.methods.push_back(PasswordAuth{[] { return base::Result<SecretBytes>(SecretBytes(asBytes("pw"))); }});
  ClientAuth client(std::move(config), sessionId());
  client.start();
  // The server lists keyboard-interactive and password but not publickey. The client has no
  // keyboard-interactive method, so it sends the password straight away.
  ClientAuthStep step = feed(client, {serviceAccept(), failure({"keyboard-interactive", "password"})});
  // The key source is never consulted for a method the server didn't list.
  EXPECT_EQ(keysAsked, 0);
  EXPECT_EQ(step.send, std::vector<Bytes>{passwordRequest("alice", "pw")});
  // A password change request is a refusal: nothing is left to try.
  auto change = client.handle(Writer().byte(60).string("expired").string("").take());
  ASSERT_FALSE(change.has_value());
  EXPECT_EQ(change.error().message(),
            "ssh: unable to authenticate, attempted methods [none password], no supported methods remain");
}

// An error from the password source ends authentication with reason 13 (SSH's "cancelled by user")
// and keeps the source's text in the message.
TEST(ClientAuth, PasswordSourceErrorAbandons) {
  ClientAuthConfig config;
  config.user = "alice";
  config.methods.push_back(PasswordAuth{[] { return base::Result<SecretBytes>(base::fail("prompt closed")); }});
  ClientAuth client(std::move(config), sessionId());
  client.start();
  ASSERT_TRUE(client.handle(serviceAccept()));
  auto step = client.handle(failure({"password"}));
  ASSERT_FALSE(step.has_value());
  EXPECT_EQ(disconnectReason(step.error()), 13u);
  EXPECT_NE(step.error().message().find("prompt closed"), std::string::npos);
}

// Each case first feeds `before`, all of which must be accepted, then one message the client must
// reject as a protocol error.
TEST(ClientAuth, MessagesAServerMustNotSendAreFatal) {
  auto key = testKey(KeyKind::ed25519);
  auto other = testKey(KeyKind::ed25519, 1);
  const Bytes& blob = key->publicKey()->blob();
  struct Case {
    const char* name;
    std::vector<Bytes> before;  // accepted first
    Bytes message;
  };
  // PK_OK is valid only right after a query for that same blob and algorithm, and no failure may
  // arrive while a signature is pending. A banner must carry its language tag, and a failure must
  // end after its partial-success flag.
  const Case cases[] = {
      {"success before the service is accepted", {}, success()},
      {"failure before the service is accepted", {}, failure({"publickey"})},
      {"service accepted twice", {serviceAccept()}, serviceAccept()},
      {"another service accepted", {}, Writer().byte(6).string("ssh-connection").take()},
      {"user auth request from the server", {serviceAccept()}, noneRequest("alice")},
      {"service request from the server", {serviceAccept()}, serviceRequest("ssh-userauth")},
      {"channel open before success", {serviceAccept()}, Writer().byte(90).string("session").u32(0).u32(1).u32(1).take()},
      {"global request before success", {serviceAccept()}, Writer().byte(80).string("x").boolean(false).take()},
      {"PK_OK answering none", {serviceAccept()}, pkOk("ssh-ed25519", blob)},
      {"PK_OK for a key not offered", {serviceAccept(), failure({"publickey"})}, pkOk("ssh-ed25519", other->publicKey()->blob())},
      {"PK_OK for another algorithm", {serviceAccept(), failure({"publickey"})}, pkOk("ssh-rsa", blob)},
      {"failure while a signature is pending", {serviceAccept(), failure({"publickey"}), pkOk("ssh-ed25519", blob)}, failure({"publickey"})},
      {"failure with trailing bytes", {serviceAccept()}, Writer().byte(51).nameList({"publickey"}).boolean(false).byte(0).take()},
      {"banner without language tag", {serviceAccept()}, Writer().byte(53).string("hi").take()},
      {"empty message", {serviceAccept()}, Bytes{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClientAuth client(keyClient({key}), sessionId());
    client.start();
    feed(client, c.before);
    auto step = client.handle(c.message);
    ASSERT_FALSE(step.has_value());
    // 2 is the SSH protocol error disconnect reason.
    EXPECT_EQ(disconnectReason(step.error()), 2u);
    // Once the client has failed, even a well-formed success is refused.
    EXPECT_FALSE(client.handle(success()).has_value()) << "the machine stays failed";
    EXPECT_FALSE(client.succeeded());
  }
}

}  // namespace
}  // namespace talvex::ssh
