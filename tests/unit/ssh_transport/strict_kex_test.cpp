// OpenSSH's strict key exchange (the Terrapin countermeasure): when both first KEXINITs carry the
// markers, any packet besides the exchange's own during the first exchange ends the connection,
// and each direction's sequence number restarts at 0 after its NEWKEYS, so a packet added or removed
// during the handshake can no longer go unnoticed.
#include <gtest/gtest.h>

#include <algorithm>

#include "ssh/cipher/packet_cipher.h"
#include "ssh/kex/kex_init.h"
#include "ssh/wire/messages.h"
#include "ssh/wire/reader.h"
#include "unit/ssh_transport/scripted_client.h"
#include "unit/ssh_transport/test_keys.h"
#include "unit/ssh_transport/transport_pair.h"

namespace talvex::ssh {
namespace {

using testing::Side;
using testing::TransportPair;

Bytes ignorePacket() {
  const uint8_t ignore[] = {kMsgIgnore, 0, 0, 0, 0};
  Bytes wire;
  makeNoneCipher()->seal(0, ignore, wire);
  return wire;
}

// Where an attacker on the wire adds an IGNORE to a side's handshake output.
enum class Where { BeforeKexInit, AfterKexInit };

void inject(Bytes& chunk, Where where) {
  auto lineEnd = std::ranges::search(chunk, asBytes("\r\n"));
  auto at = where == Where::BeforeKexInit ? lineEnd.end() : chunk.end();
  Bytes packet = ignorePacket();
  chunk.insert(at, packet.begin(), packet.end());
}

TEST(StrictKex, AnExtraPacketInTheFirstExchangeIsFatalOnlyWhenStrict) {
  struct Case {
    bool fromClient;
    Where where;
    bool strict;
  };
  std::vector<Case> cases;
  for (bool fromClient : {true, false}) {
    for (Where where : {Where::BeforeKexInit, Where::AfterKexInit}) {
      for (bool strict : {true, false}) cases.push_back({fromClient, where, strict});
    }
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "from client " << c.fromClient << ", after KEXINIT "
                                      << (c.where == Where::AfterKexInit) << ", strict " << c.strict);
    TransportConfig client = testing::clientConfig();
    client.strictKex = c.strict;
    TransportPair pair(std::move(client), testing::serverConfig(testing::testHostKey("ssh-ed25519")));
    Side& sender = c.fromClient ? pair.client : pair.server;
    Side& victim = c.fromClient ? pair.server : pair.client;
    bool first = true;
    sender.outputFilter = [&](Bytes& chunk) {
      if (std::exchange(first, false)) inject(chunk, c.where);
    };
    // The receiver of the first chunk meets the injected packet.
    if (!c.fromClient) pair.deliver(pair.client);
    pair.deliver(sender);
    if (c.strict) {
      ASSERT_TRUE(victim.error);
      EXPECT_NE(victim.error->message().find("strict key exchange"), std::string::npos) << victim.error->message();
      // The victim's DISCONNECT names a protocol error.
      pair.deliver(victim);
      ASSERT_TRUE(sender.error);
      EXPECT_EQ(sender.error->message().rfind("ssh: disconnect, reason 2: ", 0), 0u) << sender.error->message();
    } else {
      // A lax peer swallows the IGNORE; its receive sequence number is now one ahead, so the first
      // packet under the new keys fails to open instead, which ends the connection as an integrity
      // failure.
      EXPECT_FALSE(victim.error);
      pair.pump();
      (void)sender.transport.send(testing::testMessage(1));
      pair.pump();
      ASSERT_TRUE(victim.error);
      ASSERT_TRUE(sender.error);
      EXPECT_EQ(sender.error->message().rfind("ssh: disconnect, reason 5: ", 0), 0u) << sender.error->message();
    }
  }
}

TEST(StrictKex, SequenceNumbersRestartAfterNewKeysOnlyWhenStrict) {
  // The scripted client has sent KEXINIT, KEXDH_INIT and NEWKEYS (sequence numbers 0-2) when it
  // seals its first packet under the new keys: a strict server expects sequence number 0 there,
  // a lax one 3. The server's own EXT_INFO, read by the scripted client with the matching rule,
  // shows the server's sending side does the same.
  struct Case {
    bool strict;
    uint32_t sequence;
    bool accepted;
  };
  const Case cases[] = {{true, 0, true}, {true, 3, false}, {false, 3, true}, {false, 0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "strict " << c.strict << ", sequence " << c.sequence);
    auto server = Transport::create(testing::serverConfig(testing::testHostKey("ssh-ed25519")));
    ASSERT_TRUE(server);
    testing::ScriptedClient client(*server);
    ASSERT_TRUE(client.handshake({.strict = c.strict}));
    auto extInfo = client.readPacket();
    ASSERT_TRUE(extInfo) << extInfo.error().message();
    EXPECT_EQ((*extInfo)[0], kMsgExtInfo);
    EXPECT_EQ(server->strictKex(), c.strict);

    const Bytes request = {kMsgServiceRequest, 0, 0, 0, 12, 's', 's', 'h', '-', 'u', 's', 'e', 'r', 'a', 'u', 't', 'h'};
    auto sent = client.sendPacket(request, c.sequence);
    EXPECT_EQ(sent.has_value(), c.accepted) << (sent ? "" : sent.error().message());
    if (c.accepted) {
      auto message = server->nextMessage();
      ASSERT_TRUE(message);
      EXPECT_EQ(message->payload, request);
      EXPECT_EQ(message->sequence, c.sequence);
    } else {
      // The failure is an integrity failure, and says so in the DISCONNECT.
      auto disconnect = client.readPacket();
      ASSERT_TRUE(disconnect);
      Reader r(*disconnect);
      EXPECT_EQ(*r.byte(), kMsgDisconnect);
      EXPECT_EQ(*r.u32(), kDisconnectMacError);
    }
  }
}

TEST(StrictKex, MarkersCountOnlyInTheFirstKexInit) {
  // A lax first exchange stays lax even when a later KEXINIT carries the marker.
  auto server = Transport::create(testing::serverConfig(testing::testHostKey("ssh-ed25519")));
  ASSERT_TRUE(server);
  testing::ScriptedClient client(*server);
  ASSERT_TRUE(client.handshake({.strict = false}));
  ASSERT_TRUE(client.readPacket());  // EXT_INFO
  KexInit rekey;
  rekey.kexAlgorithms = {"curve25519-sha256", "kex-strict-c-v00@openssh.com"};
  rekey.hostKeyAlgorithms = {"ssh-ed25519"};
  rekey.ciphersClientToServer = rekey.ciphersServerToClient = {"chacha20-poly1305@openssh.com"};
  rekey.macsClientToServer = rekey.macsServerToClient = {"hmac-sha2-256-etm@openssh.com"};
  rekey.compressionClientToServer = rekey.compressionServerToClient = {"none"};
  ASSERT_TRUE(client.sendPacket(encodeKexInit(rekey)));
  EXPECT_TRUE(server->kexInProgress());
  EXPECT_FALSE(server->strictKex());
  // The server's answering KEXINIT carries no markers either.
  auto answer = client.readPacket();
  ASSERT_TRUE(answer);
  auto parsed = parseKexInit(*answer);
  ASSERT_TRUE(parsed);
  for (const auto& name : parsed->kexAlgorithms) {
    EXPECT_EQ(name.find("kex-strict"), std::string::npos) << name;
    EXPECT_EQ(name.find("ext-info"), std::string::npos) << name;
  }
}

}  // namespace
}  // namespace talvex::ssh
