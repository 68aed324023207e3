// UTF-8 decoding and encoding shared by quoting, glob matching and the text helpers. Decoding
// follows Go's utf8.DecodeRuneInString: an invalid or truncated sequence (overlong forms,
// surrogates, values above U+10FFFF included) decodes as U+FFFD with a size of one byte, so a
// caller always makes progress and can still tell the invalid byte apart by its size.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace talvex::base {

inline constexpr char32_t kReplacementChar = 0xFFFD;

struct DecodedRune {
  char32_t rune;
  std::size_t size;  // bytes consumed; 0 only for empty input
};

// Decodes the first character of `text`.
DecodedRune decodeRune(std::string_view text);

// Whether `text` starts with an invalid sequence (decoded as U+FFFD of size 1).
inline bool isInvalidRune(DecodedRune r) { return r.rune == kReplacementChar && r.size == 1; }

// Appends the UTF-8 encoding of `rune` (U+FFFD for surrogates and values above U+10FFFF).
void appendRune(std::string& out, char32_t rune);

}  // namespace talvex::base
