// UTF-8 decoding with Go's rules for invalid input, and encoding.
#include "base/utf8.h"

namespace talvex::base {

DecodedRune decodeRune(std::string_view text) {
  // Size 0 marks empty input, apart from the size 1 of an invalid byte.
  if (text.empty()) return {kReplacementChar, 0};
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char b0 = byte(0);
  if (b0 < 0x80) return {b0, 1};

  std::size_t size;
  char32_t rune;
  char32_t minimum;
  // The lead byte fixes the length, its payload bits and the smallest value that length may
  // encode. 0xC0 and 0xC1 could only start overlong two-byte forms, so they are rejected.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    size = 2, rune = b0 & 0x1F, minimum = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    size = 3, rune = b0 & 0x0F, minimum = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    size = 4, rune = b0 & 0x07, minimum = 0x10000;
  } else {
    return {kReplacementChar, 1};  // continuation byte, 0xC0/0xC1 or 0xF5 and above
  }
  // A truncated sequence uses up only its lead byte, and the bytes after it are decoded again.
  if (text.size() < size) return {kReplacementChar, 1};
  for (std::size_t i = 1; i < size; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return {kReplacementChar, 1};
    rune = (rune << 6) | (byte(i) & 0x3F);
  }
  // This rejects overlong forms, values past the Unicode range and surrogates. E0 80 80 gives 0,
  // which is below 0x800. F4 90 80 80 gives 0x110000, which is above 0x10FFFF.
  if (rune < minimum || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return {kReplacementChar, 1};
  return {rune, size};
}

void appendRune(std::string& out, char32_t rune) {
  // Invalid values become U+FFFD here, so every later branch writes valid UTF-8.
  if (rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) rune = kReplacementChar;
  if (rune < 0x80) {
    out += static_cast<char>(rune);
  } else if (rune < 0x800) {
    out += static_cast<char>(0xC0 | (rune >> 6));
    out += static_cast<char>(0x80 | (rune & 0x3F));
  } else if (rune < 0x10000) {
    out += static_cast<char>(0xE0 | (rune >> 12));
    out += static_cast<char>(0x80 | ((rune >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (rune & 0x3F));
  } else {
    // At this point rune is at most 0x10FFFF, so rune >> 18 is at most 4 and the lead byte at most
    // F4.
    out += static_cast<char>(0xF0 | (rune >> 18));
    out += static_cast<char>(0x80 | ((rune >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((rune >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (rune & 0x3F));
  }
}

}  // namespace talvex::base
