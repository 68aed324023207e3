// Reading authorized-key text into sets, and appending lines to key files. The per-entry syntax
// (options, key type, base64 blob, comment) belongs to the SSH layer's parser; this file adds
// line handling, line numbers in errors and the set semantics.
#include "keys/authorized.h"

#include "base/files.h"
#include "base/strings.h"
#include "ssh/keys/authorized_key.h"

namespace talvex::keys {

std::string Authorized::Option(std::string_view name) const {
  for (const std::string& option : Options) {
    const std::string_view text(option);
    if (text.size() <= name.size() || !text.starts_with(name) || text[name.size()] != '=') continue;
    std::string_view value = text.substr(name.size() + 1);
    while (!value.empty() && value.front() == '"') value.remove_prefix(1);
    while (!value.empty() && value.back() == '"') value.remove_suffix(1);
    return std::string(value);
  }
  return {};
}

base::Result<AuthorizedSet> ParseAuthorized(std::string_view data, std::string_view source) {
  AuthorizedSet set;
  std::size_t lineNumber = 0;
  std::size_t start = 0;
  while (start <= data.size()) {
    std::size_t end = data.find('\n', start);
    if (end == std::string_view::npos) end = data.size();
    const std::string line = base::trimSpace(data.substr(start, end - start));
    start = end + 1;
    ++lineNumber;
    if (line.empty() || line.front() == '#') continue;

    auto entry = ssh::parseAuthorizedKey(line);
    if (!entry) return base::failf("{}:{}: {}", source, lineNumber, entry.error().message());
    std::string blob = ssh::toText(entry->key->blob());
    set.insert_or_assign(std::move(blob),
                         Authorized{std::move(entry->key), std::move(entry->comment), std::move(entry->options)});
  }
  return set;
}

base::Result<AuthorizedSet> LoadAuthorized(const std::string& path) {
  auto data = base::readFile(path);
  if (!data) {
    if (base::isNotFound(data.error())) return AuthorizedSet{};
    return base::fail(std::move(data.error()));
  }
  return ParseAuthorized(*data, path);
}

base::Result<void> AppendLine(const std::string& path, std::string_view data) {
  return base::appendLine(path, data);
}

}  // namespace talvex::keys
