// %q quoting against the outputs of Go's strconv.Quote.
#include <gtest/gtest.h>

#include "base/quote.h"

namespace talvex::base {
namespace {

TEST(Quote, MatchesGoStrconvQuote) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"a\"b\n", R"("a\"b\n")"},
      {"plain text, with 'quotes' ~", R"("plain text, with 'quotes' ~")"},
      {"\a\b\f\n\r\t\v\\", R"("\a\b\f\n\r\t\v\\")"},
      {std::string_view("\x00\x01\x1b\x1f\x7f", 5), R"("\x00\x01\x1b\x1f\x7f")"},
      {"é 日本語 😀", "\"é 日本語 😀\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},                // a well-formed U+FFFD is printable
      {"\xff", R"("\xff")"},                               // stray byte
      {"a\xe2\x82z", R"("a\xe2\x82z")"},                   // truncated sequence, byte by byte
      {"\xc0\xaf", R"("\xc0\xaf")"},                       // overlong "/"
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},               // surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},       // above U+10FFFF
      {"\xc2\x80\xc2\x85\xc2\x9f", R"("\u0080\u0085\u009f")"},  // C1 controls
      {"\xc2\xa0\xc2\xad", R"("\u00a0\u00ad")"},
      {"\xe1\x9a\x80\xe2\x80\x80\xe2\x80\x8a", R"("\u1680\u2000\u200a")"},
      {"\xe2\x80\x8b\xe2\x80\x8f\xe2\x80\xa8\xe2\x80\xa9", R"("\u200b\u200f\u2028\u2029")"},
      {"\xe2\x80\xaa\xe2\x80\xae\xe2\x80\xaf\xe2\x81\x9f", R"("\u202a\u202e\u202f\u205f")"},
      {"\xe2\x81\xa0\xe2\x81\xa4\xe3\x80\x80\xef\xbb\xbf", R"("\u2060\u2064\u3000\ufeff")"},
      {"\xee\x80\x80\xef\xa3\xbf", R"("\ue000\uf8ff")"},   // private use
      {"\xef\xb7\x90\xef\xbf\xbe\xef\xbf\xbf", R"("\ufdd0\ufffe\uffff")"},  // noncharacters
      {"\xf0\x9f\xbf\xbe", R"("\U0001fffe")"},
      {"\xf3\xa0\x80\x81\xf3\xb0\x80\x80\xf4\x8f\xbf\xbf", R"("\U000e0001\U000f0000\U0010ffff")"},
      {"\xf3\xa0\x84\x80", "\"\xf3\xa0\x84\x80\""},        // U+E0100, a variation selector, is a mark
      {"\xe2\x80\x90\xe2\x80\x94\xe2\x82\xac", "\"\xe2\x80\x90\xe2\x80\x94\xe2\x82\xac\""},  // ‐ — €
  };
  for (const auto& c : cases) {
    // The message shows the expected quoted text.
    EXPECT_EQ(quote(c.in), c.out) << "input bytes: " << c.out;
  }
}

// The cases pin the edges of the printable ranges. Spaces other than 0x20, such as 0xA0 and
// 0x2000, are not printable, and neither are 0xAD, surrogates, private use or 0xFDD0 to 0xFDEF.
// 0xE01EF is printable and 0xE01F0 is not.
TEST(Quote, PrintableBoundaries) {
  struct Case {
    char32_t rune;
    bool printable;
  };
  const Case cases[] = {
      {0x1F, false},   {0x20, true},    {0x7E, true},     {0x7F, false},   {0x9F, false},
      {0xA0, false},   {0xA1, true},    {0xAC, true},     {0xAD, false},   {0xAE, true},
      {0x1FFE, true},  {0x2000, false}, {0x2010, true},   {0x2027, true},  {0x2030, true},
      {0x205E, true},  {0x2070, true},  {0x3001, true},   {0xD7A3, true},  {0xD800, false},
      {0xDFFF, false}, {0xF8FF, false}, {0xF900, true},   {0xFDD0, false}, {0xFDEF, false},
      {0xFDF0, true},  {0xFEFC, true},  {0xFEFF, false},  {0xFF01, true},  {0xFFFC, true},
      {0xFFFD, true},  {0x10000, true}, {0x1F600, true},  {0x20000, true}, {0x3FFFE, false},
      {0x40000, false}, {0xE01EF, true}, {0xE01F0, false}, {0x10FFFD, false},
  };
  for (const auto& c : cases) {
    // A failing rune is printed in hex.
    EXPECT_EQ(isPrintable(c.rune), c.printable) << std::hex << static_cast<unsigned>(c.rune);
  }
}

}  // namespace
}  // namespace talvex::base
