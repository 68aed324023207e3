// The pattern is compiled to tokens first, so a malformed pattern is rejected as a whole before
// any matching, then matched against the decoded name by dynamic programming, which keeps runs of
// stars from turning exponential.
#include "base/glob.h"

#include <optional>
#include <utility>
#include <vector>

#include "base/utf8.h"

namespace talvex::base {
namespace {

// One character of a pattern or name. A byte of invalid UTF-8 becomes a value above U+10FFFF of
// its own, so that it equals only the same byte rather than every other invalid byte.
char32_t takeChar(std::string_view& text) {
  DecodedRune r = decodeRune(text);
  const char32_t c = isInvalidRune(r) ? 0x110000 + static_cast<unsigned char>(text[0]) : r.rune;
  text.remove_prefix(r.size);
  return c;
}

struct Token {
  enum class Kind { Literal, AnyOne, Star, Class } kind = Kind::Literal;
  char32_t literal = 0;
  bool negated = false;
  std::vector<std::pair<char32_t, char32_t>> ranges;  // inclusive; a single character is c-c

  bool matches(char32_t c) const {
    switch (kind) {
      case Kind::Literal: return c == literal;
      case Kind::AnyOne: return c != '/';
      case Kind::Star: return c != '/';
      case Kind::Class: break;
    }
    bool inClass = false;
    for (auto [lo, hi] : ranges) inClass = inClass || (lo <= c && c <= hi);
    return inClass != negated;
  }
};

// Reads one character of a class item: a plain character, or "\" and any character. "-" and "]"
// are not items unless escaped; running out of pattern is malformed too.
std::optional<char32_t> classChar(std::string_view& p) {
  if (p.empty() || p[0] == '-' || p[0] == ']') return std::nullopt;
  if (p[0] == '\\') {
    p.remove_prefix(1);
    if (p.empty()) return std::nullopt;
  }
  return takeChar(p);
}

std::optional<std::vector<Token>> compile(std::string_view p) {
  std::vector<Token> tokens;
  while (!p.empty()) {
    Token token;
    if (p[0] == '*') {
      p.remove_prefix(1);
      token.kind = Token::Kind::Star;
    } else if (p[0] == '?') {
      p.remove_prefix(1);
      token.kind = Token::Kind::AnyOne;
    } else if (p[0] == '[') {
      p.remove_prefix(1);
      token.kind = Token::Kind::Class;
      if (!p.empty() && p[0] == '^') {
        token.negated = true;
        p.remove_prefix(1);
      }
      do {
        auto lo = classChar(p);
        if (!lo) return std::nullopt;
        char32_t hi = *lo;
        if (!p.empty() && p[0] == '-') {
          p.remove_prefix(1);
          auto upper = classChar(p);
          if (!upper) return std::nullopt;
          hi = *upper;
        }
        token.ranges.emplace_back(*lo, hi);
      } while (!p.empty() && p[0] != ']');
      if (p.empty()) return std::nullopt;  // unterminated class
      p.remove_prefix(1);
    } else {
      if (p[0] == '\\') {
        p.remove_prefix(1);
        if (p.empty()) return std::nullopt;  // trailing backslash
      }
      token.literal = takeChar(p);
    }
    tokens.push_back(std::move(token));
  }
  return tokens;
}

}  // namespace

bool globMatch(std::string_view pattern, std::string_view name) {
  const auto tokens = compile(pattern);
  if (!tokens) return false;

  std::vector<char32_t> chars;
  for (std::string_view rest = name; !rest.empty();) chars.push_back(takeChar(rest));

  // reachable[j]: the tokens so far can match exactly the first j characters.
  std::vector<bool> reachable(chars.size() + 1, false);
  reachable[0] = true;
  for (const Token& token : *tokens) {
    std::vector<bool> next(chars.size() + 1, false);
    for (std::size_t j = 0; j <= chars.size(); ++j) {
      if (token.kind == Token::Kind::Star) {
        next[j] = reachable[j] || (j > 0 && next[j - 1] && token.matches(chars[j - 1]));
      } else {
        next[j] = j > 0 && reachable[j - 1] && token.matches(chars[j - 1]);
      }
    }
    reachable = std::move(next);
  }
  return reachable[chars.size()];
}

}  // namespace talvex::base
