// Text helpers with Go's semantics, so trimmed environment values and split lists behave the same
// everywhere in the system.
#include "base/strings.h"

#include "base/utf8.h"

namespace talvex::base {

bool isSpace(char32_t rune) {
  switch (rune) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      // The Unicode space separators U+2000 to U+200A, covered as a range instead of by separate
      // cases.
      return rune >= 0x2000 && rune <= 0x200A;
  }
}

// One forward pass over the text. begin keeps the offset of the first non-space character and end
// the offset just past the last one. For empty or all-space text, begin stays at text.size() and
// end at 0, so the result is empty.
std::string trimSpace(std::string_view text) {
  std::size_t begin = text.size();
  std::size_t end = 0;
  for (std::size_t i = 0; i < text.size();) {
    DecodedRune r = decodeRune(text.substr(i));
    // An invalid byte counts as content, so a stray 0xA0 byte is kept, while the encoded U+00A0
    // (C2 A0) is trimmed.
    if (isInvalidRune(r) || !isSpace(r.rune)) {
      if (begin == text.size()) begin = i;
      end = i + r.size;
    }
    i += r.size;
  }
  return begin < end ? std::string(text.substr(begin, end - begin)) : std::string();
}

std::string toLowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string toUpperAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::vector<std::string> split(std::string_view text, std::string_view sep) {
  std::vector<std::string> pieces;
  // Pieces follow decodeRune sizes, so each invalid byte becomes a one-byte piece of its own.
  if (sep.empty()) {
    while (!text.empty()) {
      const std::size_t size = decodeRune(text).size;
      pieces.emplace_back(text.substr(0, size));
      text.remove_prefix(size);
    }
    return pieces;
  }
  for (;;) {
    const std::size_t at = text.find(sep);
    // When sep is not found, at is npos and substr takes the rest, so "a," gives "a" and a final
    // empty "".
    pieces.emplace_back(text.substr(0, at));
    if (at == std::string_view::npos) return pieces;
    text.remove_prefix(at + sep.size());
  }
}

}  // namespace talvex::base
