// Reading one authorized_keys entry. Whether the line starts with options can only be told by
// trying: like sshd, we first read it as "type blob [comment]" and, when that fails, as
// "options type blob [comment]".
#include "base/base64.h"
#include "ssh/keys/authorized_key.h"

#include <optional>


namespace talvex::ssh {

namespace {

bool isSeparator(char c) { return c == ' ' || c == '\t'; }
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  return text;
}

// Splits off the field at the start of `text` (which starts with no separator) and returns it;
// `text` keeps what follows, its leading separators dropped.
std::string_view takeField(std::string_view& text) {
  size_t end = 0;
  while (end < text.size() && !isSeparator(text[end])) ++end;
  std::string_view field = text.substr(0, end);
  text.remove_prefix(end);
  while (!text.empty() && isSeparator(text.front())) text.remove_prefix(1);
  return field;
}

// "type blob [comment]", or nothing when `text` is not that.
std::optional<AuthorizedKeyLine> readKey(std::string_view text) {
  std::string_view type = takeField(text);
  std::string_view encoded = takeField(text);
  if (type.empty() || encoded.empty()) return std::nullopt;
  auto blob = base::base64Decode(encoded, false);
  if (!blob) return std::nullopt;
  auto key = parsePublicKey(*blob);
  if (!key || (*key)->type() != type) return std::nullopt;
  return AuthorizedKeyLine{std::move(*key), std::string(trim(text)), {}};
}

// The options field at the start of `text`: the options, and in `text` what follows the field.
// Nothing when a quote is left open.
std::optional<std::vector<std::string>> readOptions(std::string_view& text) {
  std::vector<std::string> options;
  bool quoted = false;
  size_t start = 0;
  size_t i = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (!quoted && (c == ',' || isSeparator(c))) {
      if (i > start) options.emplace_back(text.substr(start, i - start));
      start = i + 1;
      if (isSeparator(c)) break;
      continue;
    }
    if (c == '"' && (i == 0 || text[i - 1] != '\\')) quoted = !quoted;
  }
  if (quoted || i == text.size()) return std::nullopt;  // no key can follow
  text.remove_prefix(i);
  while (!text.empty() && isSeparator(text.front())) text.remove_prefix(1);
  return options;
}

}  // namespace

base::Result<AuthorizedKeyLine> parseAuthorizedKey(std::string_view line) {
  line = line.substr(0, line.find_first_of("\r\n"));
  line = trim(line);
  if (auto entry = readKey(line)) return std::move(*entry);
  auto options = readOptions(line);
  if (options) {
    if (auto entry = readKey(line)) {
      entry->options = std::move(*options);
      return std::move(*entry);
    }
  }
  return base::fail(std::string(kNoKeyFound));
}

}  // namespace talvex::ssh
