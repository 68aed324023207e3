// UTF-8 decoding with Go's treatment of malformed input, and encoding round trips.
#include <gtest/gtest.h>

#include "base/utf8.h"

namespace talvex::base {
namespace {

// decodeRune returns the first rune and the bytes it used. Empty input gives U+FFFD with size 0.
// Any malformed start, whether overlong, a surrogate, above U+10FFFF, truncated or with a bad
// continuation, gives U+FFFD with size 1, so stepping by size moves on a single byte.
TEST(Utf8, DecodesLikeGo) {
  struct Case {
    std::string_view in;
    char32_t rune;
    std::size_t size;
  };
  const Case cases[] = {
      {"", kReplacementChar, 0},
      {"a", 'a', 1},
      {std::string_view("\0", 1), 0, 1},
      {"\x7f", 0x7F, 1},
      {"\xc2\x80", 0x80, 2},
      {"\xdf\xbf", 0x7FF, 2},
      {"\xe0\xa0\x80", 0x800, 3},
      {"\xed\x9f\xbf", 0xD7FF, 3},
      {"\xee\x80\x80", 0xE000, 3},
      {"\xef\xbf\xbd", 0xFFFD, 3},
      {"\xf0\x90\x80\x80", 0x10000, 4},
      {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4},
      {"\x80", kReplacementChar, 1},              // lone continuation byte
      {"\xc0\x80", kReplacementChar, 1},          // overlong NUL
      {"\xc1\xbf", kReplacementChar, 1},
      {"\xe0\x9f\xbf", kReplacementChar, 1},      // overlong U+07FF
      {"\xed\xa0\x80", kReplacementChar, 1},      // surrogate
      {"\xf0\x8f\xbf\xbf", kReplacementChar, 1},  // overlong U+FFFF
      {"\xf4\x90\x80\x80", kReplacementChar, 1},  // U+110000
      {"\xf5\x80\x80\x80", kReplacementChar, 1},
      {"\xe2\x82", kReplacementChar, 1},          // truncated
      {"\xe2\x28\xa1", kReplacementChar, 1},      // bad continuation
      {"\xff", kReplacementChar, 1},
  };
  for (const auto& c : cases) {
    const DecodedRune r = decodeRune(c.in);
    EXPECT_EQ(r.rune, c.rune) << testing::PrintToString(std::string(c.in));
    EXPECT_EQ(r.size, c.size) << testing::PrintToString(std::string(c.in));
  }
}

// Runes at each edge of the 1, 2, 3 and 4 byte encodings must decode back to the same rune and use
// every byte. A surrogate and a value above U+10FFFF are each written as U+FFFD, three bytes
// apiece.
TEST(Utf8, EncodingRoundTrips) {
  for (char32_t rune : {0x00u, 0x7Fu, 0x80u, 0x7FFu, 0x800u, 0xFFFFu, 0x10000u, 0x10FFFFu}) {
    std::string encoded;
    appendRune(encoded, rune);
    const DecodedRune r = decodeRune(encoded);
    EXPECT_EQ(r.rune, rune);
    EXPECT_EQ(r.size, encoded.size());
  }
  std::string replaced;
  appendRune(replaced, 0xD800);
  appendRune(replaced, 0x110000);
  EXPECT_EQ(replaced, "\xef\xbf\xbd\xef\xbf\xbd");
}

}  // namespace
}  // namespace talvex::base
