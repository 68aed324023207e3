// JSON string escaping with Go's encoding/json rules (HTML-safe variant).
#include "base/json_text.h"

#include "base/utf8.h"

namespace talvex::base {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// ASCII bytes written unchanged: printable characters other than the quote, the backslash and
// the three that could open HTML markup inside a <script> element. DEL is kept, as Go keeps it.
bool keptAscii(unsigned char c) {
  return c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

}  // namespace

void appendJsonString(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (keptAscii(c)) {
        out += char(c);
      } else if (c == '"' || c == '\\') {
        out += '\\';
        out += char(c);
      } else if (c == '\n') {
        out += "\\n";
      } else if (c == '\r') {
        out += "\\r";
      } else if (c == '\t') {
        out += "\\t";
      } else {
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
      }
      ++i;
      continue;
    }
    const DecodedRune r = decodeRune(text.substr(i));
    if (isInvalidRune(r)) {
      out += "\\ufffd";
    } else if (r.rune == 0x2028 || r.rune == 0x2029) {
      // Valid JSON, but line terminators in JavaScript source.
      out += "\\u202";
      out += kHex[r.rune & 0xF];
    } else {
      out.append(text.substr(i, r.size));
    }
    i += r.size;
  }
  out += '"';
}

std::string jsonString(std::string_view text) {
  std::string out;
  appendJsonString(out, text);
  return out;
}

}  // namespace talvex::base
