// Our client engine against a real sshd (inetd mode over a socket pair): for each kex method with
// each cipher and MAC, and for each host-key algorithm with each kex method, the handshake completes
// with what sshd was told to offer, our host-key check sees sshd's key, and the userauth service
// request is accepted under the new keys. Then a re-exchange started by sshd (after authentication,
// the only time sshd rekeys) and one started by us, with traffic after each.
#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <cctype>

#include "interop/ssh_transport/openssh_keys.h"
#include "interop/ssh_transport/sshd_peer.h"
#include "ssh/cipher/packet_cipher.h"
#include "ssh/kex/key_exchange.h"
#include "ssh/keys/private_key.h"
#include "ssh/transport/algorithms.h"
#include "ssh/wire/messages.h"
#include "ssh/wire/reader.h"
#include "ssh/wire/writer.h"

namespace talvex::testing {
namespace {

using namespace ssh;

const std::vector<std::string> kHostKeyAlgorithms = {
    "ssh-ed25519",         "rsa-sha2-512",        "rsa-sha2-256", "ssh-rsa", "ecdsa-sha2-nistp256",
    "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp521", "ssh-dss"};

std::string testName(const ::testing::TestParamInfo<std::string>& info) {
  std::string name = info.param;
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
}

TransportConfig clientConfig(PublicKeyPtr& seen) {
  TransportConfig config;
  config.role = Role::Client;
  config.version = "SSH-2.0-talvex-test";
  config.hostKeyCheck = [&seen](const PublicKey& key) -> base::Result<void> {
    auto copy = parsePublicKey(key.blob());
    if (!copy) return std::unexpected(copy.error());
    seen = *copy;
    return {};
  };
  return config;
}

bool isType(const IncomingMessage& message, uint8_t type) {
  return !message.payload.empty() && message.payload[0] == type;
}

// Runs the handshake and the userauth service request, then checks what was negotiated.
void handshakeWithSshd(const std::string& kex, const std::string& cipher, const std::string& mac,
                       const std::string& hostKeyAlgorithm) {
  const OpenSSHKey& hostKey = openSSHKey(hostKeyTypeFor(hostKeyAlgorithm));
  std::vector<std::string> options = {"KexAlgorithms=" + kex, "Ciphers=" + cipher,
                                      "HostKeyAlgorithms=" + hostKeyAlgorithm};
  if (!mac.empty()) options.push_back("MACs=" + mac);
  SshdPeer sshd(hostKey.privatePath, options);

  PublicKeyPtr seen;
  auto transport = Transport::create(clientConfig(seen));
  ASSERT_TRUE(transport);
  FdPump pump(*transport, sshd.fd());
  auto ignore = [](const IncomingMessage&) -> base::Result<void> { return {}; };
  auto ready = pump.runUntil([&] { return transport->keysReady(); }, ignore);
  ASSERT_TRUE(ready) << ready.error().message() << "\n" << sshd.log();

  Writer request;
  request.byte(kMsgServiceRequest).string("ssh-userauth");
  ASSERT_TRUE(transport->send(request.bytes()));
  bool accepted = false;
  auto served = pump.runUntil([&] { return accepted; }, [&](const IncomingMessage& m) -> base::Result<void> {
    if (!isType(m, kMsgServiceAccept)) return base::fail("expected SSH_MSG_SERVICE_ACCEPT");
    accepted = true;
    return {};
  });
  ASSERT_TRUE(served) << served.error().message() << "\n" << sshd.log();

  const NegotiatedAlgorithms& chosen = transport->algorithms();
  EXPECT_EQ(chosen.kex, kex);
  EXPECT_EQ(chosen.hostKey, hostKeyAlgorithm);
  EXPECT_EQ(chosen.cipherClientToServer, cipher);
  EXPECT_EQ(chosen.cipherServerToClient, cipher);
  EXPECT_EQ(chosen.macClientToServer, mac);
  EXPECT_EQ(chosen.macServerToClient, mac);
  ASSERT_TRUE(seen);
  EXPECT_TRUE(sameKey(*seen, *hostKey.signer->publicKey()));
  EXPECT_TRUE(transport->strictKex());
  ASSERT_TRUE(transport->serverSigAlgs().has_value());
  EXPECT_FALSE(transport->serverSigAlgs()->empty());
  EXPECT_NE(sshd.log().find("remote software version talvex-test"), std::string::npos);
}

class ClientKexVsSshd : public ::testing::TestWithParam<std::string> {};

TEST_P(ClientKexVsSshd, EveryCipherAndMacWithAnEd25519HostKey) {
  for (const auto& cipher : defaultClientAlgorithms().ciphers) {
    auto macs = cipherIsAead(cipher) ? std::vector<std::string>{""} : defaultClientAlgorithms().macs;
    for (const auto& mac : macs) {
      SCOPED_TRACE(cipher + " " + mac);
      handshakeWithSshd(GetParam(), cipher, mac, "ssh-ed25519");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Kex, ClientKexVsSshd, ::testing::ValuesIn(defaultClientAlgorithms().kex), testName);

class ClientHostKeyVsSshd : public ::testing::TestWithParam<std::string> {};

TEST_P(ClientHostKeyVsSshd, EveryKexMethod) {
  for (const auto& kex : defaultClientAlgorithms().kex) {
    SCOPED_TRACE(kex);
    handshakeWithSshd(kex, "aes256-gcm@openssh.com", "", GetParam());
  }
}

INSTANTIATE_TEST_SUITE_P(HostKey, ClientHostKeyVsSshd, ::testing::ValuesIn(kHostKeyAlgorithms), testName);

// Public-key authentication written out by hand (RFC 4252 section 7), only to get sshd past the
// point where it starts re-exchanges itself.
Bytes publicKeyRequest(const Transport& transport, const Signer& key, const std::string& user) {
  const std::string algorithm = key.algorithms().front();
  const Bytes& blob = key.publicKey()->blob();
  Writer signedData;
  signedData.string(transport.sessionId()).byte(kMsgUserauthRequest).string(user).string("ssh-connection")
      .string("publickey").boolean(true).string(algorithm).string(blob);
  auto signature = key.sign(signedData.bytes(), algorithm);
  Writer request;
  request.byte(kMsgUserauthRequest).string(user).string("ssh-connection").string("publickey").boolean(true)
      .string(algorithm).string(blob).string(signature ? *signature : Bytes{});
  return request.take();
}

TEST(ClientVsSshd, RekeysStartedBySshdAndByUsCarryOn) {
  // sshd rekeys once a key has carried 1 KiB, but only after authentication.
  SshdPeer sshd(openSSHKey("ssh-ed25519").privatePath, {"RekeyLimit=1K"});
  auto userKey = generateEd25519();
  ASSERT_TRUE(userKey);
  writeWholeFile(sshd.directory().file("authorized_keys"), authorizedKeyText(*(*userKey)->publicKey()) + "\n");
  const passwd* me = ::getpwuid(::geteuid());
  ASSERT_NE(me, nullptr);

  PublicKeyPtr seen;
  auto transport = Transport::create(clientConfig(seen));
  ASSERT_TRUE(transport);
  FdPump pump(*transport, sshd.fd());
  int accepts = 0, successes = 0, replies = 0;
  auto onMessage = [&](const IncomingMessage& m) -> base::Result<void> {
    if (isType(m, kMsgServiceAccept)) ++accepts;
    else if (isType(m, kMsgUserauthSuccess)) ++successes;
    else if (isType(m, kMsgRequestFailure)) ++replies;
    else if (isType(m, kMsgUserauthFailure)) return base::fail("sshd refused the user key");
    return {};
  };

  Writer service;
  service.byte(kMsgServiceRequest).string("ssh-userauth");
  ASSERT_TRUE(transport->send(service.bytes()));
  auto ok = pump.runUntil([&] { return accepts == 1; }, onMessage);
  ASSERT_TRUE(ok) << ok.error().message() << "\n" << sshd.log();
  ASSERT_TRUE(transport->send(publicKeyRequest(*transport, **userKey, me->pw_name)));
  ok = pump.runUntil([&] { return successes == 1; }, onMessage);
  ASSERT_TRUE(ok) << ok.error().message() << "\n" << sshd.log();
  ASSERT_EQ(transport->completedKexCount(), 1u);

  // Global requests sshd refuses, each reply a packet that sshd counts toward its limit. Our own
  // limits are gigabytes away, so any further exchange is sshd's.
  Writer keepalive;
  keepalive.byte(kMsgGlobalRequest).string("keepalive@openssh.com").boolean(true);
  int sent = 0;
  while (transport->completedKexCount() < 2 && sent < 200) {
    ASSERT_TRUE(transport->send(keepalive.bytes()));
    ++sent;
    ok = pump.runUntil([&] { return replies == sent; }, onMessage);
    ASSERT_TRUE(ok) << ok.error().message() << "\n" << sshd.log();
  }
  EXPECT_EQ(transport->completedKexCount(), 2u);

  // Now one of ours, with requests queued behind it.
  transport->requestRekey();
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(transport->send(keepalive.bytes()));
    ++sent;
  }
  EXPECT_GT(transport->heldBytes(), 0u);
  ok = pump.runUntil([&] { return replies == sent; }, onMessage);
  ASSERT_TRUE(ok) << ok.error().message() << "\n" << sshd.log();
  EXPECT_GE(transport->completedKexCount(), 3u);
  EXPECT_EQ(transport->heldBytes(), 0u);
  // sshd's own account of the first re-exchange: its limit, not a KEXINIT of ours, started it.
  EXPECT_NE(sshd.log().find("ssh_packet_check_rekey: rekex triggered"), std::string::npos);
}

}  // namespace
}  // namespace talvex::testing
