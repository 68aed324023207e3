// The channel table's rules against a misbehaving peer and for our own sending: over-window and
// oversized data, messages for unknown or closed ids, and ids reused only after both closes.
#include <gtest/gtest.h>

#include "ssh/connection/channel_table.h"
#include "ssh/connection/errors.h"

namespace talvex::ssh {
namespace {

// These are our own limits: we advertise a 1000-byte window and refuse any packet over 100 bytes.
// Incoming data in every test below is checked against them.
constexpr ChannelLimits kLimits{.window = 1000, .maxPacket = 100};

// A table holding one channel opened by the peer and accepted by us: local id 0, peer id 77, the
// peer's window 300 and maximum packet 50.
struct OneChannel : ::testing::Test {
  ChannelTable table;
  uint32_t id = 0;
  void SetUp() override {
    // The arguments are peer id 77, peer window 300, peer maximum packet 50, and our limits. If
    // the assert fails here in SetUp, the test body does not run.
    auto ch = table.acceptRemote(77, 300, 50, kLimits);
    ASSERT_TRUE(ch.has_value());
    id = (*ch)->localId;
  }
};

// This is true only for a failure coded protocolError. Success and other codes such as writeClosed
// both give false, so tests can tell a fatal peer error apart from a local refusal.
bool isProtocolError(const base::Result<ChannelState*>& r) {
  return !r.has_value() && r.error().is(ConnErrc::protocolError);
}

// Ten packets of 100 bytes, each at our maximum, fill the 1000-byte window exactly, so one more
// byte is over it.
TEST_F(OneChannel, DataWithinTheWindowIsAcceptedAndBeyondItIsFatal) {
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(table.onData(id, 100, DataStream::data).has_value());
  EXPECT_TRUE(isProtocolError(table.onData(id, 1, DataStream::stderrData)));
}

// Five rounds of 100 data bytes plus 100 stderr bytes make 1000, so the next byte overflows the
// one shared window.
TEST_F(OneChannel, DataAndStderrShareOneWindow) {
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(table.onData(id, 100, DataStream::data).has_value());
    ASSERT_TRUE(table.onData(id, 100, DataStream::stderrData).has_value());
  }
  EXPECT_TRUE(isProtocolError(table.onData(id, 1, DataStream::data)));
}

// 101 bytes would fit the window but exceed our 100-byte maximum packet.
TEST_F(OneChannel, PacketsLargerThanOurMaximumAreFatal) {
  EXPECT_TRUE(isProtocolError(table.onData(id, 101, DataStream::data)));
}

TEST_F(OneChannel, MessagesForUnknownIdsAreFatal) {
  // The table holds only the fixture's channel, so every id here except that one is unknown.
  EXPECT_TRUE(isProtocolError(table.onData(id + 1, 1, DataStream::data)));
  EXPECT_TRUE(isProtocolError(table.onWindowAdjust(12345, 1)));
  EXPECT_TRUE(isProtocolError(table.onEof(0xffffffff)));
  EXPECT_TRUE(isProtocolError(table.onRequest(id + 1)));
  EXPECT_TRUE(isProtocolError(table.onClose(id + 1)));
}

// The peer's EOF ends its data but not its requests. A second EOF is itself a protocol error.
TEST_F(OneChannel, DataAfterThePeersEofIsFatalButRequestsAreNot) {
  ASSERT_TRUE(table.onEof(id).has_value());
  EXPECT_TRUE(isProtocolError(table.onData(id, 1, DataStream::data)));
  EXPECT_TRUE(table.onRequest(id).has_value());  // exit-status follows EOF
  EXPECT_TRUE(isProtocolError(table.onEof(id)));
}

TEST_F(OneChannel, AnythingAfterThePeersCloseIsFatal) {
  auto closed = table.onClose(id);
  ASSERT_TRUE(closed.has_value());
  ASSERT_NE(*closed, nullptr);  // we have not sent CLOSE: the id stays taken
  EXPECT_TRUE(isProtocolError(table.onData(id, 1, DataStream::data)));
  EXPECT_TRUE(isProtocolError(table.onWindowAdjust(id, 1)));
  EXPECT_TRUE(isProtocolError(table.onClose(id)));
}

TEST_F(OneChannel, PeerMessagesInFlightAfterOurCloseAreStillAccepted) {
  // markCloseSent returns false here because the peer has not closed yet, so the entry is not
  // freed. Compare the true result after the peer's close in the test below.
  EXPECT_FALSE(table.markCloseSent(id));
  EXPECT_TRUE(table.onData(id, 10, DataStream::data).has_value());
  EXPECT_TRUE(table.onWindowAdjust(id, 10).has_value());
  auto closed = table.onClose(id);
  ASSERT_TRUE(closed.has_value());
  EXPECT_EQ(*closed, nullptr);  // both closes: freed
  EXPECT_EQ(table.size(), 0u);
}

TEST_F(OneChannel, IdIsReusedOnlyAfterBothCloses) {
  struct Order {
    bool weCloseFirst;
  };
  // Both close orders are run. In each, the id stays taken while only one side has closed, and a
  // fresh open gets it back only after both sides have.
  for (Order order : {Order{true}, Order{false}}) {
    // Each order gets a new table, so both start from the same id state.
    ChannelTable t;
    uint32_t first = (*t.acceptRemote(1, 10, 10, kLimits))->localId;
    if (order.weCloseFirst) {
      EXPECT_FALSE(t.markCloseSent(first));
    } else {
      ASSERT_TRUE(t.onClose(first).has_value());
    }
    // Half closed: a new channel must get a different id.
    uint32_t second = (*t.openLocal(kLimits))->localId;
    EXPECT_NE(second, first);
    if (order.weCloseFirst) {
      auto r = t.onClose(first);
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(*r, nullptr);
    } else {
      EXPECT_TRUE(t.markCloseSent(first));
    }
    EXPECT_EQ(t.find(first), nullptr);
    uint32_t third = (*t.openLocal(kLimits))->localId;
    EXPECT_EQ(third, first);
  }
}

TEST_F(OneChannel, WindowAdjustOverflowIsFatal) {
  // 300 plus (0xffffffff - 300) lands exactly on the uint32 maximum. Adding 1 more would wrap, so
  // it is fatal.
  ASSERT_TRUE(table.onWindowAdjust(id, 0xffffffff - 300).has_value());
  EXPECT_TRUE(isProtocolError(table.onWindowAdjust(id, 1)));
}

TEST_F(OneChannel, SendingIsBoundedByThePeersWindowAndMaximumPacket) {
  // The peer's window is 300 and its maximum packet is 50. Grants run 50, then 30, then four more
  // of 50, for 280 used, leaving 20. That gives a partial grant of 20, then 0, and after an adjust
  // of 25, a grant of 25.
  EXPECT_EQ(*table.reserveSend(id, 1000), 50u);  // the peer's maximum packet
  EXPECT_EQ(*table.reserveSend(id, 30), 30u);
  // The grants are discarded; only what they use up from the window matters.
  for (int i = 0; i < 4; ++i) table.reserveSend(id, 50);
  EXPECT_EQ(table.find(id)->peerWindow.available(), 20u);
  EXPECT_EQ(*table.reserveSend(id, 50), 20u);  // a partial grant
  EXPECT_EQ(*table.reserveSend(id, 50), 0u);   // empty: the writer must wait
  ASSERT_TRUE(table.onWindowAdjust(id, 25).has_value());
  EXPECT_EQ(*table.reserveSend(id, 50), 25u);
}

TEST_F(OneChannel, NothingIsSentAfterOurEofOrClose) {
  // Our EOF and our close are refused with different codes, writeClosed and channelClosed, so a
  // writer can tell which one stopped it.
  table.markEofSent(id);
  auto afterEof = table.reserveSend(id, 10);
  ASSERT_FALSE(afterEof.has_value());
  EXPECT_TRUE(afterEof.error().is(ConnErrc::writeClosed));
  table.markCloseSent(id);
  auto afterClose = table.reserveSend(id, 10);
  ASSERT_FALSE(afterClose.has_value());
  EXPECT_TRUE(afterClose.error().is(ConnErrc::channelClosed));
}

TEST_F(OneChannel, RepliesWithoutARequestAreFatal) {
  EXPECT_TRUE(isProtocolError(table.onReply(id)));
  // repliesExpected is set directly, and each onReply uses up one; a third reply finds none
  // pending.
  table.find(id)->repliesExpected = 2;
  EXPECT_TRUE(table.onReply(id).has_value());
  EXPECT_TRUE(table.onReply(id).has_value());
  EXPECT_TRUE(isProtocolError(table.onReply(id)));
}

// Before confirmation, the channel has no peer window and no peer id. Peer data and adjusts are
// then fatal, and sending is refused.
TEST(ChannelTable, OpeningChannelsAcceptOnlyTheAnswer) {
  ChannelTable table;
  uint32_t id = (*table.openLocal(kLimits))->localId;
  EXPECT_TRUE(isProtocolError(table.onData(id, 1, DataStream::data)));
  EXPECT_TRUE(isProtocolError(table.onWindowAdjust(id, 1)));
  EXPECT_FALSE(table.reserveSend(id, 1).has_value());
  auto confirmed = table.onOpenConfirmation({.recipientChannel = id, .senderChannel = 5, .initialWindow = 64, .maxPacket = 32, .extra = {}});
  ASSERT_TRUE(confirmed.has_value());
  EXPECT_EQ((*confirmed)->peerId, 5u);
  // The peer's window is 64, but its maximum packet caps the grant at 32.
  EXPECT_EQ(*table.reserveSend(id, 100), 32u);
  // A second confirmation, or a failure, for an open channel is fatal.
  EXPECT_TRUE(isProtocolError(table.onOpenConfirmation({.recipientChannel = id, .maxPacket = 1, .extra = {}})));
  auto failure = table.onOpenFailure(id);
  ASSERT_FALSE(failure.has_value());
  EXPECT_TRUE(failure.error().is(ConnErrc::protocolError));
}

// A refused open removes the entry at once. A late confirmation for that id then counts as being
// for an unknown channel.
TEST(ChannelTable, RefusedOpenFreesTheIdAtOnce) {
  ChannelTable table;
  uint32_t id = (*table.openLocal(kLimits))->localId;
  ASSERT_TRUE(table.onOpenFailure(id).has_value());
  EXPECT_EQ(table.size(), 0u);
  EXPECT_TRUE(isProtocolError(table.onOpenConfirmation({.recipientChannel = id, .maxPacket = 1, .extra = {}})));
}

// A maximum packet of zero is refused both when the peer opens and when it confirms our open.
TEST(ChannelTable, ZeroMaximumPacketFromThePeerIsRefused) {
  ChannelTable table;
  EXPECT_FALSE(table.acceptRemote(1, 100, 0, kLimits).has_value());
  uint32_t id = (*table.openLocal(kLimits))->localId;
  EXPECT_TRUE(isProtocolError(table.onOpenConfirmation({.recipientChannel = id, .initialWindow = 1, .maxPacket = 0, .extra = {}})));
}

TEST(ChannelTable, TheNumberOfChannelsIsCapped) {
  // The constructor argument caps live channels at 3. Local opens and remote accepts both count
  // toward the cap.
  ChannelTable table(3);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(table.openLocal(kLimits).has_value());
  EXPECT_FALSE(table.openLocal(kLimits).has_value());
  EXPECT_FALSE(table.acceptRemote(1, 1, 1, kLimits).has_value());
}

}  // namespace
}  // namespace talvex::ssh
