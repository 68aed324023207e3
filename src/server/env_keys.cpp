// Reading key declarations from the environment. Everything declared is first gathered into one
// authorized-key text and parsed as a whole, so a declared family has exactly the semantics of a key
// file (comments, options, a repeated key replacing the earlier line).
#include "server/env_keys.h"

#include <algorithm>
#include <set>
#include <string>

#include "base/quote.h"
#include "base/strings.h"
#include "keys/name.h"
#include "ssh/keys/authorized_key.h"

namespace talvex::server {

namespace {

// TALVEX_CLIENT_WEB_01 under the prefix TALVEX_CLIENT names the machine web-01: the inverse of how
// the machine-side commands print a declaration.
std::string derivedName(std::string_view variable, std::string_view prefix) {
  std::string name = base::toLowerAscii(variable.substr(prefix.size() + 1));
  std::ranges::replace(name, '_', '-');
  return name;
}

}  // namespace

base::Result<std::optional<keys::AuthorizedSet>> envAuthorized(const Environment& env, std::string_view listVar,
                                                               std::string_view prefix) {
  std::string text;
  bool declared = false;
  if (const std::string list = envValue(env, listVar); !list.empty()) {
    text += list;
    text += '\n';
    declared = true;
  }

  // Sorting fixes the line numbers of errors and which of two lines with the same key wins,
  // whatever order the process received its environment in.
  Environment sorted = env;
  std::ranges::sort(sorted);
  const std::string namePrefix = std::string(prefix) + "_";
  for (const std::string& entry : sorted) {
    const std::size_t equals = entry.find('=');
    const std::string_view variable = std::string_view(entry).substr(0, equals);
    if (equals == std::string::npos || !variable.starts_with(namePrefix)) continue;
    const std::string value = base::trimSpace(std::string_view(entry).substr(equals + 1));
    if (value.empty()) continue;

    auto line = ssh::parseAuthorizedKey(value);
    if (!line) return base::failf("{}: {}", variable, line.error().message());
    text += value;
    if (line->comment.empty()) {
      text += ' ';
      text += derivedName(variable, prefix);
    }
    text += '\n';
    declared = true;
  }
  if (!declared) return std::optional<keys::AuthorizedSet>();

  auto set = keys::ParseAuthorized(text, "environment (" + std::string(prefix) + "*)");
  if (!set) return base::fail(std::move(set.error()));
  return std::optional<keys::AuthorizedSet>(std::move(*set));
}

base::Result<void> validateClientNames(const keys::AuthorizedSet& set) {
  std::set<std::string_view> seen;
  for (const auto& [blob, entry] : set) {
    if (!keys::nameValid(entry.Comment)) {
      return base::failf("client key {} has invalid machine name {}", ssh::fingerprintSha256(*entry.Key),
                         base::quote(entry.Comment));
    }
    if (!seen.insert(entry.Comment).second) {
      return base::failf("duplicate machine name {} in client keys", base::quote(entry.Comment));
    }
  }
  return {};
}

}  // namespace talvex::server
