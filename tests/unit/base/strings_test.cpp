// Text helpers against Go's strings.TrimSpace and strings.Split.
#include <gtest/gtest.h>

#include "base/strings.h"

namespace talvex::base {
namespace {

// Leading and trailing Unicode space runes are removed, including U+0085, U+00A0 and the U+2000
// range, while U+200B is kept. Invalid bytes such as \xff, or a lone \xc2, are not spaces and stay
// in the result.
TEST(Strings, TrimSpaceLikeGo) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"", ""},
      {"abc", "abc"},
      {" \t\n\v\f\r", ""},
      {" \t a b \r\n", "a b"},
      {"\xc2\x85x\xc2\xa0", "x"},                                  // U+0085, U+00A0
      {"\xe1\x9a\x80\xe2\x80\x80x\xe2\x80\x8a", "x"},              // U+1680, U+2000, U+200A
      {"\xe2\x80\xa8\xe2\x80\xa9x\xe2\x80\xaf\xe2\x81\x9f\xe3\x80\x80", "x"},
      {"\xe2\x80\x8bx\xe2\x80\x8b", "\xe2\x80\x8bx\xe2\x80\x8b"},  // U+200B is not space
      {" \xff ", "\xff"},                                          // invalid UTF-8 is kept
      {" \xc2", "\xc2"},
      {"\xc3\xa9 ", "\xc3\xa9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trimSpace(c.in), c.out) << c.in;
  }
}

// Only the ASCII letters change. The bytes of É and é, and the characters just outside the letter
// ranges (@ [ ` {), are left as they are.
TEST(Strings, AsciiCaseLeavesOtherBytes) {
  EXPECT_EQ(toLowerAscii("Web-01 \xc3\x89Z@[`{"), "web-01 \xc3\x89z@[`{");
  EXPECT_EQ(toUpperAscii("web-01 \xc3\xa9z@[`{"), "WEB-01 \xc3\xa9Z@[`{");
}

// n separators give n+1 pieces, empty ones included, and empty text still gives one empty piece.
// The separator is matched whole, so "a::b:c" splits only at "::". An empty separator splits into
// UTF-8 characters, and with empty text it gives no pieces at all.
TEST(Strings, SplitLikeGo) {
  using Pieces = std::vector<std::string>;
  struct Case {
    std::string_view text;
    std::string_view sep;
    Pieces pieces;
  };
  const Case cases[] = {
      {"", ",", {""}},
      {"a", ",", {"a"}},
      {"a,b", ",", {"a", "b"}},
      {"a,,b,", ",", {"a", "", "b", ""}},
      {",", ",", {"", ""}},
      {"a::b:c", "::", {"a", "b:c"}},
      {"a\xc3\xa9", "", {"a", "\xc3\xa9"}},
      {"", "", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(split(c.text, c.sep), c.pieces) << c.text;
  }
}

}  // namespace
}  // namespace talvex::base
