// The receive ring buffer across wrap-around and growth, and replies released in request order.
#include <gtest/gtest.h>

#include <numeric>

#include "ssh/connection/byte_queue.h"
#include "ssh/connection/reply_order.h"

namespace talvex::ssh {
namespace {

TEST(ByteQueue, KeepsOrderAcrossWrapAroundAndGrowth) {
  ByteQueue q;
  uint8_t next = 0;      // next byte value appended
  uint8_t expected = 0;  // next byte value read
  // Appends and reads of coprime sizes wrap the ring at every offset and force several growths.
  for (int round = 0; round < 2000; ++round) {
    Bytes chunk(size_t(1 + (round * 37) % 3001));
    for (auto& b : chunk) b = next++;
    q.append(chunk);
    Bytes out(size_t(1 + (round * 53) % 2503));
    size_t n = q.read(out);
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(out[i], expected++) << "round " << round;
  }
  Bytes rest(q.size());
  EXPECT_EQ(q.read(rest), rest.size());
  for (uint8_t b : rest) ASSERT_EQ(b, expected++);
  EXPECT_EQ(expected, next);
  EXPECT_TRUE(q.empty());
}

TEST(ByteQueue, KeepsStorageWhenDrainedUntilReleased) {
  ByteQueue q;
  Bytes big(1 << 20, 7);
  q.append(big);
  EXPECT_GE(q.capacity(), big.size());
  q.releaseIfEmpty();  // not empty: kept
  EXPECT_GE(q.capacity(), big.size());
  Bytes out(big.size() - 1);
  EXPECT_EQ(q.read(out), out.size());
  EXPECT_GE(q.capacity(), big.size());
  uint8_t last = 0;
  EXPECT_EQ(q.read(std::span(&last, 1)), 1u);
  EXPECT_EQ(last, 7);
  EXPECT_GE(q.capacity(), big.size());  // drained, still ready for the next burst
  q.releaseIfEmpty();
  EXPECT_EQ(q.capacity(), 0u);
  q.append(big);  // and usable again
  EXPECT_EQ(q.size(), big.size());
}

TEST(ReplyOrder, AnswersLeaveInRequestOrder) {
  ReplyOrder<int> order;
  uint64_t a = order.ticket(), b = order.ticket(), c = order.ticket();
  EXPECT_TRUE(order.answer(c, 3));
  EXPECT_FALSE(order.next().has_value());  // a and b are still unanswered
  EXPECT_TRUE(order.answer(a, 1));
  EXPECT_EQ(order.next(), 1);
  EXPECT_FALSE(order.next().has_value());
  EXPECT_TRUE(order.answer(b, 2));
  EXPECT_EQ(order.next(), 2);
  EXPECT_EQ(order.next(), 3);
  EXPECT_FALSE(order.next().has_value());
  EXPECT_FALSE(order.answer(b, 9));      // already answered
  EXPECT_FALSE(order.answer(c + 1, 9));  // never issued
}

}  // namespace
}  // namespace talvex::ssh
