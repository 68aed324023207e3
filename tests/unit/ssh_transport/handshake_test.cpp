// Handshakes between our client and server engines in memory: every key-exchange method with every
// cipher (and every MAC for the CTR ciphers) and every host-key algorithm completes, both sides agree
// on what was chosen and on the session, and messages then travel both ways intact.
#include <gtest/gtest.h>

#include <cctype>

#include "ssh/cipher/packet_cipher.h"
#include "ssh/kex/key_exchange.h"
#include "ssh/transport/algorithms.h"
#include "ssh/wire/messages.h"
#include "unit/ssh_transport/test_keys.h"
#include "unit/ssh_transport/transport_pair.h"

namespace talvex::ssh {
namespace {

using testing::testHostKey;
using testing::TransportPair;

// One parameter of HandshakeMatrix: a key-exchange method paired with a host-key algorithm.
// Ciphers and MACs are looped inside each test, so they are not part of the parameter.
struct Combination {
  std::string kex;
  std::string hostKeyAlgorithm;
};

// GoogleTest finds this overload by argument-dependent lookup, so a failing parameter prints as
// "kex with algorithm" rather than as raw bytes.
void PrintTo(const Combination& c, std::ostream* out) { *out << c.kex << " with " << c.hostKeyAlgorithm; }

// Every kex method with every host-key algorithm; each test runs every cipher (and MAC) under it,
// so each test process makes its host key once.
std::vector<Combination> everyKexAndHostKey() {
  // Each entry maps to a key type through hostKeyTypeFor, so both rsa-sha2 entries use an RSA host
  // key. SHA-1 ssh-rsa is absent; ServerOffersOnlyWhatItsHostKeysCanSign covers that case.
  const std::vector<std::string> hostKeyAlgorithms = {"ssh-ed25519",         "rsa-sha2-512",
                                                      "rsa-sha2-256",        "ecdsa-sha2-nistp256",
                                                      "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp521"};
  std::vector<Combination> out;
  // This is a full cross product. With, say, four key-exchange methods it gives 4 × 6 = 24
  // parameterised tests.
  for (const auto& kex : supportedKeyExchanges()) {
    for (const auto& hostKey : hostKeyAlgorithms) out.push_back({kex, hostKey});
  }
  return out;
}

// GoogleTest accepts only letters, digits and underscores in parameter names. For example,
// "curve25519-sha256" with "ssh-ed25519" becomes "curve25519_sha256_ssh_ed25519".
std::string testName(const ::testing::TestParamInfo<Combination>& info) {
  std::string name = info.param.kex + "_" + info.param.hostKeyAlgorithm;
  for (char& c : name) {
    // The cast matters because std::isalnum is undefined for negative char values.
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
}

// Both sides get one-element lists, so negotiation can only pick exactly these algorithms or fail.
// An empty mac leaves the MAC lists at their defaults, and the negotiated MAC is then expected to
// be empty.
void handshakeAndExchange(const std::string& kex, const std::string& hostKeyAlgorithm, const std::string& cipher,
                          const std::string& mac) {
  // The client configuration records here the host key the client was shown. The test later
  // asserts that it equals the server's key.
  PublicKeyPtr seen;
  TransportConfig client = testing::clientConfig(&seen);
  SignerPtr hostKey = testHostKey(hostKeyTypeFor(hostKeyAlgorithm));
  TransportConfig server = testing::serverConfig(hostKey);
  // Both configurations are set identically. A mismatch would make the handshake fail rather than
  // test the chosen algorithms.
  for (TransportConfig* config : {&client, &server}) {
    config->kexAlgorithms = {kex};
    config->ciphers = {cipher};
    if (!mac.empty()) config->macs = {mac};
    config->hostKeyAlgorithms = {hostKeyAlgorithm};
  }
  TransportPair pair(std::move(client), std::move(server));
  // The pair passes each engine's output to the other. After this call the handshake must have
  // completed on both sides.
  pair.pump();
  ASSERT_TRUE(pair.established()) << (pair.client.error ? pair.client.error->message() : "")
                                  << (pair.server.error ? pair.server.error->message() : "");

  // Each side negotiates on its own from the two KEXINITs, so both must report the same choices.
  for (const Transport* t : {&pair.client.transport, &pair.server.transport}) {
    const NegotiatedAlgorithms& chosen = t->algorithms();
    EXPECT_EQ(chosen.kex, kex);
    EXPECT_EQ(chosen.hostKey, hostKeyAlgorithm);
    EXPECT_EQ(chosen.cipherClientToServer, cipher);
    EXPECT_EQ(chosen.cipherServerToClient, cipher);
    EXPECT_EQ(chosen.macClientToServer, mac);
    EXPECT_EQ(chosen.macServerToClient, mac);
  }
  ASSERT_TRUE(seen);
  EXPECT_TRUE(sameKey(*seen, *hostKey->publicKey()));
  // A non-empty session id that is equal on both sides shows that both ends derived the same
  // exchange.
  EXPECT_FALSE(pair.client.transport.sessionId().empty());
  EXPECT_EQ(pair.client.transport.sessionId(), pair.server.transport.sessionId());

  // One byte, an ordinary size, and the largest payload.
  const size_t sizes[] = {1, 1000, kMaxOutgoingPayload};
  // The client's tags start at 0 and the server's at 100, so a message delivered in the wrong
  // direction cannot pass for the right one. The last size probes the largest payload send allows.
  for (uint32_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(pair.client.transport.send(testing::testMessage(i, sizes[i])));
    ASSERT_TRUE(pair.server.transport.send(testing::testMessage(100 + i, sizes[i])));
  }
  // All six messages are sent before one pump. Received order must match send order.
  pair.pump();
  ASSERT_FALSE(pair.client.error || pair.server.error);
  ASSERT_EQ(pair.server.received.size(), 3u);
  ASSERT_EQ(pair.client.received.size(), 3u);
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(pair.server.received[i], testing::testMessage(i, sizes[i]));
    EXPECT_EQ(pair.client.received[i], testing::testMessage(100 + i, sizes[i]));
  }
}

class HandshakeMatrix : public ::testing::TestWithParam<Combination> {};

TEST_P(HandshakeMatrix, EveryCipherCompletesAndCarriesMessagesBothWays) {
  const Combination& c = GetParam();
  for (const auto& cipher : supportedCiphers()) {
    // AEAD ciphers get a single run with no MAC, since the cipher supplies its own tag. CTR
    // ciphers run once per supported MAC.
    std::vector<std::string> macs = cipherIsAead(cipher) ? std::vector<std::string>{""} : supportedMacs();
    for (const auto& mac : macs) {
      SCOPED_TRACE(cipher + " " + mac);
      handshakeAndExchange(c.kex, c.hostKeyAlgorithm, cipher, mac);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Algorithms, HandshakeMatrix, ::testing::ValuesIn(everyKexAndHostKey()), testName);

TEST(Handshake, DefaultsChooseTheStrongestAndExchangeExtInfo) {
  // Unlike the matrix, nothing is pinned here. The expectations describe what default negotiation
  // picks.
  TransportPair pair(testing::clientConfig(), testing::serverConfig(testHostKey("ssh-ed25519")));
  pair.pump();
  ASSERT_TRUE(pair.established());
  const NegotiatedAlgorithms& chosen = pair.client.transport.algorithms();
  EXPECT_EQ(chosen.kex, "curve25519-sha256");
  EXPECT_EQ(chosen.hostKey, "ssh-ed25519");
  EXPECT_EQ(chosen.cipherClientToServer, "chacha20-poly1305@openssh.com");
  EXPECT_TRUE(pair.client.transport.strictKex());
  EXPECT_TRUE(pair.server.transport.strictKex());
  EXPECT_TRUE(pair.server.transport.clientWantsExtInfo());
  ASSERT_TRUE(pair.client.transport.serverSigAlgs().has_value());
  EXPECT_EQ(*pair.client.transport.serverSigAlgs(), advertisedSignatureAlgorithms());
  // The client sees the server's default identification string, because serverConfig sets no
  // version.
  EXPECT_EQ(pair.client.transport.peerVersion(), "SSH-2.0-talvex");
  // EXT_INFO is the transport's business: nothing reached the layers above.
  EXPECT_TRUE(pair.client.received.empty());
}

TEST(Handshake, ServerOffersOnlyWhatItsHostKeysCanSign) {
  // A client that accepts only ssh-rsa (SHA-1) finds nothing in common with our server's RSA key.
  TransportConfig client = testing::clientConfig();
  client.hostKeyAlgorithms = {"ssh-rsa"};
  // The server's RSA key offers only the rsa-sha2 algorithms, so a client limited to ssh-rsa has
  // no overlap.
  TransportPair pair(std::move(client), testing::serverConfig(testHostKey("ssh-rsa")));
  pair.pump();
  // Either side may detect the failure first. The message is taken from the server if it failed,
  // otherwise from the client.
  ASSERT_TRUE(pair.server.error || pair.client.error);
  const base::Error& error = pair.server.error ? *pair.server.error : *pair.client.error;
  EXPECT_NE(error.message().find("no common algorithm for host key"), std::string::npos) << error.message();
}

TEST(Handshake, CreateRefusesConfigurationsThatCannotWork) {
  struct Case {
    const char* what;
    TransportConfig config;
  };
  // Default-constructed configurations with only a role set: a server with no host keys, and a
  // client with no host-key check.
  TransportConfig noHostKeys;
  noHostKeys.role = Role::Server;
  TransportConfig noCheck;
  noCheck.role = Role::Client;
  TransportConfig unknownCipher = testing::clientConfig();
  unknownCipher.ciphers = {"aes128-cbc"};
  TransportConfig badVersion = testing::clientConfig();
  badVersion.version = "SSH-1.5-old";
  TransportConfig versionWithLineEnd = testing::clientConfig();
  versionWithLineEnd.version = "SSH-2.0-x\r\nSSH-2.0-y";
  TransportConfig dsaForEd25519 = testing::serverConfig(testHostKey("ssh-ed25519"));
  dsaForEd25519.hostKeyAlgorithms = {"ssh-dss"};
  Case cases[] = {
      {"server without host keys", std::move(noHostKeys)},
      {"client without host-key check", std::move(noCheck)},
      {"unknown cipher", std::move(unknownCipher)},
      {"SSH-1 version", std::move(badVersion)},
      {"version with a line end", std::move(versionWithLineEnd)},
      {"host-key algorithm no key can make", std::move(dsaForEd25519)},
  };
  // Each configuration is moved into create. Create must refuse it up front, before any bytes are
  // exchanged.
  for (auto& c : cases) EXPECT_FALSE(Transport::create(std::move(c.config))) << c.what;
}

TEST(Handshake, SendRefusesTheTransportsOwnMessagesWithoutEndingTheEngine) {
  TransportPair pair(testing::clientConfig(), testing::serverConfig(testHostKey("ssh-ed25519")));
  pair.pump();
  ASSERT_TRUE(pair.established());
  // The refused payloads are: an empty payload, transport-layer messages that only the engine may
  // send, and a payload one byte over the limit.
  const Bytes refused[] = {{}, {kMsgDisconnect, 0, 0, 0, 0}, {kMsgKexInit}, {kMsgNewKeys}, {kMsgKexdhInit},
                           Bytes(kMaxOutgoingPayload + 1, kMsgChannelData)};
  for (const auto& payload : refused) EXPECT_FALSE(pair.client.transport.send(payload)) << payload.size();
  // The ordinary message that follows still goes through. This shows that the refusals returned
  // errors without ending the engine.
  ASSERT_TRUE(pair.client.transport.send(testing::testMessage(7)));
  pair.pump();
  ASSERT_EQ(pair.server.received.size(), 1u);
  EXPECT_EQ(testing::messageTag(pair.server.received[0]), 7u);
}

}  // namespace
}  // namespace talvex::ssh
