// Go-style quoting and the printable-character table it relies on.
#include "base/quote.h"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

#include "base/utf8.h"

namespace talvex::base {
namespace {

// Inclusive bounds: a single code point is stored with lo equal to hi.
struct Range {
  char32_t lo;
  char32_t hi;
};

// Sorted, non-overlapping ranges of non-printable characters below U+10000 and in planes 1-3
// (space separators, line/paragraph separators, format characters).
constexpr Range kNotPrintable[] = {
    {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},
    {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x1680, 0x1680},   {0x180E, 0x180E},   {0x2000, 0x200F},
    {0x2028, 0x202F},   {0x205F, 0x206F},   {0x3000, 0x3000},   {0xFEFF, 0xFEFF},
    {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},
    {0x1D173, 0x1D17A},
};

// upper_bound finds the first range whose lo lies above the rune, so only the range before it can
// hold the rune. For 0x2005 that is the range starting at 0x2028, the one before is {0x2000,
// 0x200F}, and 0x2005 <= 0x200F means it is in the table. For 0x41 upper_bound returns the start
// of the table, so the answer is false.
bool inTable(char32_t rune) {
  auto it = std::upper_bound(std::begin(kNotPrintable), std::end(kNotPrintable), rune,
                             [](char32_t r, const Range& range) { return r < range.lo; });
  return it != std::begin(kNotPrintable) && rune <= std::prev(it)->hi;
}

}  // namespace

bool isPrintable(char32_t rune) {
  if (rune < 0x20 || (rune >= 0x7F && rune <= 0xA0)) return false;  // C0, DEL, C1, no-break space
  if (rune >= 0xD800 && rune <= 0xDFFF) return false;                // surrogates
  if (rune >= 0xE000 && rune <= 0xF8FF) return false;                // private use
  if (rune >= 0xFDD0 && rune <= 0xFDEF) return false;                // noncharacters
  // This tests the low 16 bits, so 0xFFFE, 0xFFFF, 0x1FFFE and 0x10FFFF all fail here.
  if ((rune & 0xFFFE) == 0xFFFE) return false;                       // U+xFFFE, U+xFFFF in every plane
  if (rune >= 0x40000 && rune <= 0xDFFFF) return false;              // unassigned planes
  // Every rune from U+E0000 up is decided here, above U+10FFFF included, so the table needs no
  // entries past plane 3. Only the variation selectors U+E0100 to U+E01EF pass.
  if (rune >= 0xE0000) return rune >= 0xE0100 && rune <= 0xE01EF;    // tags, private use planes
  return !inTable(rune);
}

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  while (!text.empty()) {
    const DecodedRune r = decodeRune(text);
    if (isInvalidRune(r)) {
      // Only the first byte is shown, and r.size is 1, so the next byte gets its own turn. A
      // validly encoded U+FFFD has size 3, is not invalid and is kept as printable.
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", static_cast<unsigned char>(text[0]));
    } else if (r.rune == '"' || r.rune == '\\') {
      out += '\\';
      out += static_cast<char>(r.rune);
    } else if (isPrintable(r.rune)) {
      out.append(text.substr(0, r.size));
    } else {
      switch (r.rune) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r.rune < 0x20 || r.rune == 0x7F) {
            fmt::format_to(std::back_inserter(out), "\\x{:02x}", static_cast<unsigned>(r.rune));
          } else if (r.rune < 0x10000) {
            fmt::format_to(std::back_inserter(out), "\\u{:04x}", static_cast<unsigned>(r.rune));
          } else {
            // Eight digits, zero-padded, so U+1D173 becomes \U0001d173.
            fmt::format_to(std::back_inserter(out), "\\U{:08x}", static_cast<unsigned>(r.rune));
          }
      }
    }
    text.remove_prefix(r.size);
  }
  out += '"';
  return out;
}

}  // namespace talvex::base
