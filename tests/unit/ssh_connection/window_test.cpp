// Window arithmetic: overflow past 2^32-1 is refused, reservations may be partial, and the receive
// window grows back only as the application consumes, once enough is consumed for an adjust.
#include <gtest/gtest.h>

#include "ssh/connection/errors.h"
#include "ssh/connection/window.h"

namespace talvex::ssh {
namespace {

TEST(Window, AddRejectsOverflowAndKeepsTheOldValue) {
  struct Case {
    uint32_t start;
    uint32_t add;
    bool ok;
  };
  const Case cases[] = {
      {0, 0xffffffff, true},
      {1, 0xffffffff, false},
      {0x80000000, 0x7fffffff, true},
      {0x80000000, 0x80000000, false},
      {0xffffffff, 0, true},
      {0xffffffff, 1, false},
  };
  for (const auto& c : cases) {
    Window w(c.start);
    auto r = w.add(c.add);
    EXPECT_EQ(r.has_value(), c.ok) << c.start << " + " << c.add;
    EXPECT_EQ(w.available(), c.ok ? c.start + c.add : c.start);
    if (!r) {
      EXPECT_TRUE(r.error().is(ConnErrc::protocolError));
    }
  }
}

TEST(Window, ReserveGrantsWhatIsThere) {
  Window w(100);
  EXPECT_EQ(w.reserve(60), 60u);
  EXPECT_EQ(w.reserve(60), 40u);
  EXPECT_EQ(w.reserve(1), 0u);
  ASSERT_TRUE(w.add(10).has_value());
  EXPECT_EQ(w.reserve(1000), 10u);
}

TEST(ReceiveWindow, DataBeyondTheAdvertisedWindowIsRefused) {
  ReceiveWindow w(1000);
  ASSERT_TRUE(w.receive(600).has_value());
  ASSERT_TRUE(w.receive(400).has_value());
  EXPECT_EQ(w.buffered(), 1000u);
  auto over = w.receive(1);
  ASSERT_FALSE(over.has_value());
  EXPECT_TRUE(over.error().is(ConnErrc::protocolError));
}

TEST(ReceiveWindow, AdjustsOnlyAfterHalfTheWindowIsConsumed) {
  ReceiveWindow w(1000);
  ASSERT_TRUE(w.receive(1000).has_value());
  EXPECT_EQ(w.consume(499), 0u);  // not yet worth an adjust
  EXPECT_EQ(w.remaining(), 0u);   // and nothing released early
  EXPECT_EQ(w.consume(1), 500u);
  EXPECT_EQ(w.remaining(), 500u);
  EXPECT_EQ(w.buffered(), 500u);
  // Consuming more than is buffered cannot inflate the window.
  EXPECT_EQ(w.consume(5000), 500u);
  EXPECT_EQ(w.remaining(), 1000u);
  EXPECT_EQ(w.buffered(), 0u);
}

TEST(ReceiveWindow, ExplicitThreshold) {
  ReceiveWindow w(1 << 20, 4096);
  ASSERT_TRUE(w.receive(5000).has_value());
  EXPECT_EQ(w.consume(4095), 0u);
  EXPECT_EQ(w.consume(10), 4105u);
  EXPECT_EQ(w.remaining(), (1u << 20) - 5000 + 4105);
}

}  // namespace
}  // namespace talvex::ssh
