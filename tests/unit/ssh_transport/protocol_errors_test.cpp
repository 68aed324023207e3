// What a misbehaving or hostile peer gets: refused host keys and forged signatures fail the
// handshake, altered bytes end the connection with a MAC error, messages at the wrong moment or from
// the wrong role are protocol errors, a wrongly guessed kex packet is ignored, unknown transport
// messages are answered with UNIMPLEMENTED, and a DISCONNECT ends the engine for good.
#include <gtest/gtest.h>

#include "ssh/kex/kex_init.h"
#include "ssh/wire/messages.h"
#include "ssh/wire/reader.h"
#include "ssh/wire/writer.h"
#include "unit/ssh_transport/scripted_client.h"
#include "unit/ssh_transport/test_keys.h"
#include "unit/ssh_transport/transport_pair.h"

namespace talvex::ssh {
namespace {

using testing::TransportPair;

bool startsWith(const std::optional<base::Error>& error, std::string_view prefix) {
  return error && error->message().starts_with(prefix);
}

TEST(ProtocolErrors, HostKeyRefusedByTheCheckFailsTheHandshake) {
  TransportConfig client = testing::clientConfig();
  client.hostKeyCheck = [](const PublicKey&) -> base::Result<void> { return base::fail("not in known hosts"); };
  TransportPair pair(std::move(client), testing::serverConfig(testing::testHostKey("ssh-ed25519")));
  pair.pump();
  EXPECT_FALSE(pair.client.transport.keysReady());
  ASSERT_TRUE(pair.client.error);
  EXPECT_EQ(pair.client.error->message(), "ssh: host key refused: not in known hosts");
  EXPECT_TRUE(startsWith(pair.server.error, "ssh: disconnect, reason 9: ")) << pair.server.error->message();
}

// A host key that signs with the algorithm it likes rather than the one asked for.
class StubbornSigner : public Signer {
 public:
  StubbornSigner(SignerPtr inner, std::string algorithm) : inner_(std::move(inner)), algorithm_(std::move(algorithm)) {}
  PublicKeyPtr publicKey() const override { return inner_->publicKey(); }
  std::vector<std::string> algorithms() const override { return inner_->algorithms(); }
  base::Result<Bytes> sign(ByteView data, std::string_view) const override { return inner_->sign(data, algorithm_); }

 private:
  SignerPtr inner_;
  std::string algorithm_;
};

TEST(ProtocolErrors, HostKeySignatureMustUseTheNegotiatedAlgorithm) {
  // Negotiated rsa-sha2-512, signed with SHA-1 ssh-rsa or rsa-sha2-256: a valid signature by the
  // right key, but a downgrade the client must refuse.
  for (const char* used : {"ssh-rsa", "rsa-sha2-256"}) {
    SCOPED_TRACE(used);
    auto signer = std::make_shared<StubbornSigner>(testing::testHostKey("ssh-rsa"), used);
    TransportPair pair(testing::clientConfig(), testing::serverConfig(signer));
    pair.pump();
    ASSERT_TRUE(pair.client.error);
    EXPECT_EQ(pair.client.error->message(), "ssh: host key signature is not of the negotiated rsa-sha2-512");
    EXPECT_TRUE(startsWith(pair.server.error, "ssh: disconnect, reason 3: "));
  }
}

TEST(ProtocolErrors, AnyFlippedBitAfterTheKexIsAMacError) {
  struct Case {
    const char* cipher;
    const char* mac;
  };
  const Case suites[] = {{"chacha20-poly1305@openssh.com", ""},
                         {"aes256-gcm@openssh.com", ""},
                         {"aes128-ctr", "hmac-sha2-256-etm@openssh.com"},
                         {"aes128-ctr", "hmac-sha2-256"}};
  for (const Case& suite : suites) {
    // Positions from the start of the packet: in the length, the body, and the MAC or tag.
    for (size_t position : {size_t(1), size_t(40), size_t(0) - 1}) {
      SCOPED_TRACE(::testing::Message() << suite.cipher << " " << suite.mac << " at " << position);
      TransportConfig client = testing::clientConfig();
      TransportConfig server = testing::serverConfig(testing::testHostKey("ssh-ed25519"));
      for (TransportConfig* config : {&client, &server}) {
        config->ciphers = {suite.cipher};
        if (*suite.mac) config->macs = {suite.mac};
      }
      TransportPair pair(std::move(client), std::move(server));
      pair.pump();
      ASSERT_TRUE(pair.established());
      pair.client.outputFilter = [position](Bytes& chunk) {
        chunk[std::min(position, chunk.size() - 1)] ^= 0x04;
      };
      ASSERT_TRUE(pair.client.transport.send(testing::testMessage(1, 100)));
      pair.pump();
      // A flipped length either fails at once or leaves the server waiting for bytes that a MAC
      // will never vouch for; the next packet settles it.
      if (!pair.server.error) {
        pair.client.outputFilter = nullptr;
        ASSERT_TRUE(pair.client.transport.send(testing::testMessage(2, 4096)));
        pair.pump();
      }
      ASSERT_TRUE(pair.server.error);
      EXPECT_TRUE(pair.server.received.empty());
      EXPECT_TRUE(startsWith(pair.client.error, "ssh: disconnect, reason 5: ")) << pair.client.error->message();
    }
  }
}

TEST(ProtocolErrors, MessagesAtTheWrongMomentOrFromTheWrongRole) {
  struct Case {
    const char* what;
    bool afterHandshake;  // the scripted client completes its handshake first
    Bytes packet;
    std::string error;
  };
  const Case cases[] = {
      {"connection message before the first kex", false, {kMsgChannelData, 0, 0, 0, 0},
       "ssh: SSH_MSG_CHANNEL_DATA before the first key exchange completed"},
      {"NEWKEYS out of turn", false, {kMsgNewKeys}, "ssh: unexpected SSH_MSG_NEWKEYS"},
      {"KEXDH_REPLY to a server", false, {kMsgKexdhReply}, "ssh: unexpected SSH_MSG_KEXDH_REPLY during a key exchange"},
      {"service accept from a client", true, {kMsgServiceAccept, 0, 0, 0, 0},
       "ssh: the client sent SSH_MSG_SERVICE_ACCEPT"},
      {"NEWKEYS outside a kex", true, {kMsgNewKeys}, "ssh: unexpected SSH_MSG_NEWKEYS"},
      {"empty packet", true, {}, "ssh: empty packet"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto server = Transport::create(testing::serverConfig(testing::testHostKey("ssh-ed25519")));
    ASSERT_TRUE(server);
    testing::ScriptedClient client(*server);
    // Lax, so the packet gets to the rule under test rather than to strict kex's.
    if (c.afterHandshake) {
      ASSERT_TRUE(client.handshake({.strict = false}));
    } else {
      ASSERT_TRUE(client.sendKexInit({.strict = false}));
    }
    auto result = client.sendPacket(c.packet);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.error);
    EXPECT_FALSE(server->send(testing::testMessage(1)));
  }
}

TEST(ProtocolErrors, SecondKexInitDuringAKexIsAProtocolError) {
  auto server = Transport::create(testing::serverConfig(testing::testHostKey("ssh-ed25519")));
  ASSERT_TRUE(server);
  testing::ScriptedClient client(*server);
  ASSERT_TRUE(client.sendKexInit({.strict = false}));
  KexInit again;
  again.kexAlgorithms = {"curve25519-sha256"};
  again.hostKeyAlgorithms = {"ssh-ed25519"};
  again.ciphersClientToServer = again.ciphersServerToClient = {"aes128-ctr"};
  again.macsClientToServer = again.macsServerToClient = {"hmac-sha2-256"};
  again.compressionClientToServer = again.compressionServerToClient = {"none"};
  auto result = client.sendPacket(encodeKexInit(again));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "ssh: SSH_MSG_KEXINIT during a key exchange");
}

TEST(ProtocolErrors, ClientRefusesServiceRequestsFromTheServer) {
  TransportPair pair(testing::clientConfig(), testing::serverConfig(testing::testHostKey("ssh-ed25519")));
  pair.pump();
  ASSERT_TRUE(pair.established());
  const Bytes request = {kMsgServiceRequest, 0, 0, 0, 1, 'x'};
  ASSERT_TRUE(pair.server.transport.send(request));
  pair.pump();
  EXPECT_TRUE(startsWith(pair.client.error, "ssh: the server sent SSH_MSG_SERVICE_REQUEST"));
  // The same message the other way is for the layers above.
  TransportPair other(testing::clientConfig(), testing::serverConfig(testing::testHostKey("ssh-ed25519")));
  other.pump();
  ASSERT_TRUE(other.client.transport.send(request));
  other.pump();
  ASSERT_FALSE(other.server.error);
  ASSERT_EQ(other.server.received.size(), 1u);
  EXPECT_EQ(other.server.received[0], request);
}

TEST(ProtocolErrors, WronglyGuessedKexPacketIsIgnored) {
  // first_kex_packet_follows with a guessed KEXDH_INIT of garbage: when the guess (the client's first
  // kex and host-key algorithms) is wrong the server must skip it; when right, the garbage is the
  // real KEXDH_INIT and the handshake fails. The scripted client checks the server's signature over
  // the exchange, so success proves the server used the real KEXDH_INIT sent after the guess.
  struct Case {
    std::vector<std::string> kex;
    bool guessWrong;
  };
  const Case cases[] = {{{"ecdh-sha2-nistp256", "curve25519-sha256"}, true}, {{"curve25519-sha256"}, false}};
  const Bytes garbage = {kMsgKexdhInit, 0, 0, 0, 3, 1, 2, 3};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kex.front());
    auto server = Transport::create(testing::serverConfig(testing::testHostKey("ssh-ed25519")));
    ASSERT_TRUE(server);
    testing::ScriptedClient client(*server);
    auto result = client.handshake({.kex = c.kex, .guessedPacket = garbage});
    EXPECT_EQ(result.has_value(), c.guessWrong) << (result ? "" : result.error().message());
    EXPECT_EQ(server->algorithms().kex, "curve25519-sha256");
  }
}

TEST(ProtocolErrors, UnknownTransportMessagesGetUnimplementedWithTheirSequenceNumber) {
  auto server = Transport::create(testing::serverConfig(testing::testHostKey("ssh-ed25519")));
  ASSERT_TRUE(server);
  testing::ScriptedClient client(*server);
  ASSERT_TRUE(client.handshake({}));
  ASSERT_TRUE(client.readPacket());  // EXT_INFO
  const uint32_t sequence = client.sendSequence();
  const uint8_t unknown[] = {15, 1, 2, 3};
  ASSERT_TRUE(client.sendPacket(unknown));
  auto reply = client.readPacket();
  ASSERT_TRUE(reply);
  Reader r(*reply);
  EXPECT_EQ(*r.byte(), kMsgUnimplemented);
  EXPECT_EQ(*r.u32(), sequence);
  EXPECT_TRUE(r.atEnd());
  EXPECT_FALSE(server->nextMessage());
  // IGNORE, DEBUG and UNIMPLEMENTED are consumed silently once the first kex is done.
  Writer debug;
  debug.byte(kMsgDebug).boolean(true).string("hello").string("");
  for (const Bytes& silent : {Bytes{kMsgIgnore, 0, 0, 0, 0}, debug.take(), Bytes{kMsgUnimplemented, 0, 0, 0, 9}})
    ASSERT_TRUE(client.sendPacket(silent));
  EXPECT_TRUE(server->pendingOutput().empty());
  EXPECT_FALSE(server->nextMessage());
}

TEST(ProtocolErrors, DisconnectEndsBothEnginesForGood) {
  TransportPair pair(testing::clientConfig(), testing::serverConfig(testing::testHostKey("ssh-ed25519")));
  pair.pump();
  ASSERT_TRUE(pair.established());
  pair.client.transport.disconnect(kDisconnectByApplication, "bye");
  pair.pump();
  ASSERT_TRUE(pair.server.error);
  EXPECT_EQ(pair.server.error->message(), "ssh: disconnect, reason 11: bye");
  EXPECT_EQ(pair.server.transport.failure()->message(), "ssh: disconnect, reason 11: bye");
  // Every later call fails, and nothing more is sent.
  EXPECT_FALSE(pair.client.transport.send(testing::testMessage(1)));
  auto again = pair.server.transport.send(testing::testMessage(1));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "ssh: disconnect, reason 11: bye");
  EXPECT_FALSE(pair.server.transport.receive(asBytes("x")));
  EXPECT_TRUE(pair.server.transport.pendingOutput().empty());
}

}  // namespace
}  // namespace talvex::ssh
