// Key re-exchange: started by either side in the middle of traffic, or by the engine itself when a
// key has carried its byte limit. No message may be lost or reordered across it, and messages given
// to send() while our KEXINIT is out wait for our NEWKEYS.
#include <gtest/gtest.h>

#include "unit/ssh_transport/test_keys.h"
#include "unit/ssh_transport/transport_pair.h"

namespace talvex::ssh {
namespace {

using testing::Side;
using testing::TransportPair;

std::vector<uint32_t> tags(const std::vector<Bytes>& messages) {
  std::vector<uint32_t> out;
  for (const auto& m : messages) out.push_back(testing::messageTag(m));
  return out;
}

std::vector<uint32_t> range(uint32_t from, uint32_t count) {
  std::vector<uint32_t> out;
  for (uint32_t i = 0; i < count; ++i) out.push_back(from + i);
  return out;
}

TEST(Rekey, EitherSideMidStreamKeepsEveryMessageInOrder) {
  struct Case {
    bool clientStarts;
    bool strict;
  };
  for (const Case c : {Case{true, true}, Case{false, true}, Case{true, false}, Case{false, false}}) {
    SCOPED_TRACE(::testing::Message() << "client starts " << c.clientStarts << ", strict " << c.strict);
    TransportConfig client = testing::clientConfig();
    client.strictKex = c.strict;
    TransportPair pair(std::move(client), testing::serverConfig(testing::testHostKey("ssh-ed25519")));
    pair.pump();
    ASSERT_TRUE(pair.established());
    const Bytes sessionId = pair.client.transport.sessionId();

    Side& starter = c.clientStarts ? pair.client : pair.server;
    Side& responder = c.clientStarts ? pair.server : pair.client;
    // Messages already sealed, then the KEXINIT, then messages that must wait for our NEWKEYS.
    for (uint32_t i = 0; i < 5; ++i) ASSERT_TRUE(starter.transport.send(testing::testMessage(i)));
    starter.transport.requestRekey();
    EXPECT_TRUE(starter.transport.kexInProgress());
    for (uint32_t i = 5; i < 10; ++i) ASSERT_TRUE(starter.transport.send(testing::testMessage(i)));
    EXPECT_GT(starter.transport.heldBytes(), 0u);
    // The responder's messages cross the KEXINIT on the wire.
    for (uint32_t i = 100; i < 105; ++i) ASSERT_TRUE(responder.transport.send(testing::testMessage(i)));
    pair.deliver(responder);
    for (uint32_t i = 105; i < 110; ++i) ASSERT_TRUE(responder.transport.send(testing::testMessage(i)));
    pair.pump();

    ASSERT_FALSE(pair.client.error || pair.server.error)
        << (pair.client.error ? pair.client.error->message() : pair.server.error->message());
    EXPECT_EQ(tags(responder.received), range(0, 10));
    EXPECT_EQ(tags(starter.received), range(100, 10));
    EXPECT_EQ(starter.transport.heldBytes(), 0u);
    EXPECT_EQ(pair.client.transport.completedKexCount(), 2u);
    EXPECT_EQ(pair.server.transport.completedKexCount(), 2u);
    EXPECT_EQ(pair.client.transport.sessionId(), sessionId);
    EXPECT_EQ(pair.server.transport.sessionId(), sessionId);
  }
}

TEST(Rekey, StartsItselfWhenAKeyReachesTheByteLimit) {
  for (const char* cipher : {"chacha20-poly1305@openssh.com", "aes128-gcm@openssh.com", "aes256-ctr"}) {
    SCOPED_TRACE(cipher);
    TransportConfig client = testing::clientConfig();
    client.rekeyBytesLimit = 4096;
    client.ciphers = {cipher};
    TransportPair pair(std::move(client), testing::serverConfig(testing::testHostKey("ssh-ed25519")));
    pair.pump();
    ASSERT_TRUE(pair.established());
    // 40 KiB each way through a client that rekeys every 4 KiB in either direction.
    for (uint32_t i = 0; i < 40; ++i) {
      ASSERT_TRUE(pair.client.transport.send(testing::testMessage(i, 1024)));
      ASSERT_TRUE(pair.server.transport.send(testing::testMessage(1000 + i, 1024)));
      pair.pump();
    }
    ASSERT_FALSE(pair.client.error || pair.server.error);
    EXPECT_EQ(tags(pair.server.received), range(0, 40));
    EXPECT_EQ(tags(pair.client.received), range(1000, 40));
    EXPECT_GE(pair.client.transport.completedKexCount(), 10u);
    EXPECT_EQ(pair.client.transport.completedKexCount(), pair.server.transport.completedKexCount());
  }
}

TEST(Rekey, RequestsBeforeTheFirstExchangeOrDuringOneStartNoOther) {
  TransportPair pair(testing::clientConfig(), testing::serverConfig(testing::testHostKey("ssh-ed25519")));
  pair.client.transport.requestRekey();
  pair.pump();
  ASSERT_TRUE(pair.established());
  EXPECT_EQ(pair.client.transport.completedKexCount(), 1u);
  pair.client.transport.requestRekey();
  pair.client.transport.requestRekey();
  pair.server.transport.requestRekey();
  pair.pump();
  ASSERT_FALSE(pair.client.error || pair.server.error);
  EXPECT_EQ(pair.client.transport.completedKexCount(), 2u);
  EXPECT_EQ(pair.server.transport.completedKexCount(), 2u);
}

}  // namespace
}  // namespace talvex::ssh
