// Base64: RFC 4648 vectors, and decoding failures at the input byte Go's StdEncoding names.
#include <gtest/gtest.h>

#include <numeric>

#include "base/base64.h"

namespace talvex::base {
namespace {

// Copies each character of the text as one byte.
std::vector<std::uint8_t> bytesOf(std::string_view text) { return {text.begin(), text.end()}; }

// Each case is checked four ways: encoding the text, encoding its bytes, encoding without padding,
// and decoding the padded form back. The last case produces both '+' and '/', the alphabet's two
// symbol characters.
TEST(Base64, EncodesRfc4648Vectors) {
  struct Case {
    std::string_view in;
    std::string_view padded;
    std::string_view unpadded;
  };
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "+/+/", "+/+/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64Encode(c.in), c.padded);
    EXPECT_EQ(base64Encode(bytesOf(c.in)), c.padded);
    EXPECT_EQ(base64EncodeUnpadded(bytesOf(c.in)), c.unpadded);
    // false: line breaks are not skipped, so the padded text must be exact.
    auto decoded = base64Decode(c.padded, false);
    ASSERT_TRUE(decoded.has_value()) << c.padded << ": " << decoded.error().message();
    EXPECT_EQ(*decoded, bytesOf(c.in));
  }
}

// Sizes 0 to 258 cover all three remainders modulo 3, and because iota starts at `size` and wraps
// after 255, the longer buffers contain every byte value (size 258 runs 2..255 then 0..3).
TEST(Base64, RoundTripsEveryByteValue) {
  for (std::size_t size = 0; size <= 258; ++size) {
    std::vector<std::uint8_t> data(size);
    std::iota(data.begin(), data.end(), static_cast<std::uint8_t>(size));
    auto decoded = base64Decode(base64Encode(data), false);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, data);
  }
}

// In "Zh==" the 'h' leaves non-zero bits after the one decoded byte, and these are ignored. With
// skipping on, CR and LF may appear anywhere, even between the two padding characters as in
// "Zg=\n=".
TEST(Base64, DecodesLeniencyGoAllows) {
  struct Case {
    std::string_view in;
    bool skipNewlines;
    std::string_view out;
  };
  const Case cases[] = {
      {"Zh==", false, "f"},  // non-zero bits left over in the last character
      {"Zm9=", false, "fo"},
      {"Zm9v\n", true, "foo"},
      {"Zm\r\n9v\n", true, "foo"},
      {"\r\nZm9v\r\nYg==\r\n", true, "foob"},
      {"Zg=\n=", true, "f"},
      {"\n", true, ""},
  };
  for (const auto& c : cases) {
    auto decoded = base64Decode(c.in, c.skipNewlines);
    ASSERT_TRUE(decoded.has_value()) << c.in << ": " << decoded.error().message();
    EXPECT_EQ(*decoded, bytesOf(c.out)) << c.in;
  }
}

// Offsets count raw input bytes, skipped newlines included: in "Zg==\n\nZ" the stray 'Z' is byte
// 6. For "Zm9vZg" the offset is 4, where the incomplete group starts; for "Zg=\n" it is 4, the end
// of input, where the second '=' was expected.
TEST(Base64, RejectsAtTheOffsetGoReports) {
  struct Case {
    std::string_view in;
    bool skipNewlines;
    std::size_t offset;
  };
  const Case cases[] = {
      {"Zg", false, 0},          // padding missing
      {"Zm9", false, 0},
      {"Zm9vZg", false, 4},
      {"Zm9vZ", false, 4},
      {"Zg=", false, 3},         // half the padding
      {"Zg=a", false, 2},
      {"=Zm9", false, 0},
      {"Z===", false, 1},
      {"====", false, 0},
      {"Zm9v!", false, 4},       // outside the alphabet
      {"Zm 9v", false, 2},
      {"Zm9v-_", false, 4},      // the URL alphabet is not ours
      {"Zg==Zg==", false, 4},    // data after the padding
      {"Zm8=Zg", false, 4},
      {"Zg===", false, 4},
      {"Zm9v\n", false, 4},      // line breaks only when asked to skip them
      {"Zm9v\r\nZg==", false, 4},
      {"Zg=\n", true, 4},
      {"Zg=\nA", true, 3},
      {"Zg==\n\nZ", true, 6},
      {"Zm9v\nZ m9v", true, 6},
  };
  for (const auto& c : cases) {
    auto decoded = base64Decode(c.in, c.skipNewlines);
    ASSERT_FALSE(decoded.has_value()) << c.in;
    // The message must match this text exactly, with the offset in decimal.
    EXPECT_EQ(decoded.error().message(), "illegal base64 data at input byte " + std::to_string(c.offset)) << c.in;
  }
}

}  // namespace
}  // namespace talvex::base
