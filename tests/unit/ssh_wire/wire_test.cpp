// Round trips and hostile inputs for the bounded wire reader and the writer.
#include <gtest/gtest.h>

#include "ssh/wire/reader.h"
#include "ssh/wire/writer.h"

namespace talvex::ssh {
namespace {

// Writes one value of each kind into a single buffer and reads them back in the same order.
// expectEnd then confirms that no bytes are left over.
TEST(Wire, RoundTripsEveryType) {
  Writer w;
  w.byte(7).boolean(true).u32(0xdeadbeef).u64(0x0102030405060708ULL).string("hello").nameList({"a", "bc"});
  Reader r(w.bytes());
  EXPECT_EQ(*r.byte(), 7);
  EXPECT_TRUE(*r.boolean());
  EXPECT_EQ(*r.u32(), 0xdeadbeefu);
  EXPECT_EQ(*r.u64(), 0x0102030405060708ULL);
  EXPECT_EQ(*r.text(), "hello");
  EXPECT_EQ(*r.nameList(), (std::vector<std::string>{"a", "bc"}));
  EXPECT_TRUE(r.expectEnd().has_value());
}

TEST(Wire, MpintEncodingFollowsRfc4251Examples) {
  struct Case {
    Bytes magnitude;
    Bytes encoded;
  };
  // An empty magnitude and an all-zero magnitude both encode as a zero-length mpint. 0x80 gains a
  // leading zero byte because its high bit would otherwise mark it negative. The 8-byte value
  // already starts with a clear high bit, so it is copied as is.
  const Case cases[] = {
      {{}, {0, 0, 0, 0}},
      {{0x00, 0x00}, {0, 0, 0, 0}},
      {{0x80}, {0, 0, 0, 2, 0x00, 0x80}},
      {{0x09, 0xa3, 0x78, 0xf9, 0xb2, 0xe3, 0x32, 0xa7}, {0, 0, 0, 8, 0x09, 0xa3, 0x78, 0xf9, 0xb2, 0xe3, 0x32, 0xa7}},
  };
  for (const auto& c : cases) {
    Writer w;
    w.mpintUnsigned(c.magnitude);
    EXPECT_EQ(w.bytes(), c.encoded);
  }
  // A single 0xff byte has its top bit set, making it a negative mpint, which mpint() rejects.
  Bytes negative = {0, 0, 0, 1, 0xff};
  EXPECT_FALSE(Reader(negative).mpint().has_value());
}

TEST(Wire, HostileLengthsFailWithoutReadingPastTheEnd) {
  // In each buffer the length prefix is either incomplete or claims more bytes than follow it.
  const Bytes cases[] = {
      {0, 0, 0},                       // truncated length
      {0, 0, 0, 5, 'a', 'b'},          // length beyond the buffer
      {0xff, 0xff, 0xff, 0xff, 'a'},   // 2^32-1
      {0x80, 0, 0, 0},                 // 2^31
  };
  for (const auto& c : cases) {
    Reader r(c);
    EXPECT_FALSE(r.string().has_value());
  }
  // The list "a,," holds empty names after each comma, so it is rejected.
  Bytes emptyName = {0, 0, 0, 3, 'a', ',', ','};
  EXPECT_FALSE(Reader(emptyName).nameList().has_value());
  // Reading one byte of two leaves one unread, so expectEnd fails.
  Bytes trailing = {1, 2};
  Reader r(trailing);
  ASSERT_TRUE(r.byte().has_value());
  EXPECT_FALSE(r.expectEnd().has_value());
}

}  // namespace
}  // namespace talvex::ssh
