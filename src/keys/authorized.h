// Authorized-key sets: which public keys may log in, read from the OpenSSH authorized_keys text
// format. The daemon's authorized_clients (machine keys) and authorized_admins (admin keys) and the
// key declarations in its environment all use this one format. Sets are keyed by the key's wire
// encoding, so a lookup compares exact key material whatever the comment or options say.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "ssh/keys/public_key.h"

namespace talvex::keys {

// One accepted key. For a machine key the comment is the machine's name; for an admin key it is
// the label shown in logs.
struct Authorized {
  ssh::PublicKeyPtr Key;
  std::string Comment;               // may be empty or contain spaces
  std::vector<std::string> Options;  // raw option texts in the order written, quotes kept

  // The value of the first option written as name=value, with the double quotes at its start and
  // end removed (nothing else is unescaped); empty when there is none. "name" alone never matches.
  std::string Option(std::string_view name) const;
};

// Keyed by the key's wire encoding (the public-key blob as a byte string).
using AuthorizedSet = std::map<std::string, Authorized, std::less<>>;

// Parses authorized-key text: lines split at line feeds and trimmed; blank lines and lines
// starting with "#" are skipped; every other line must be one authorized_keys entry. A later line
// with the same key replaces the earlier one. The first bad line fails the whole text with
// "<source>:<line number>: <reason>", lines counted from 1 including skipped ones.
base::Result<AuthorizedSet> ParseAuthorized(std::string_view data, std::string_view source);

// ParseAuthorized of the file with the path as source. A missing file, or a missing directory on
// the way to it, is an empty set; any other read failure is returned as it is.
base::Result<AuthorizedSet> LoadAuthorized(const std::string& path);

// Appends one complete line (the caller supplies the line feed) with a single write in append
// mode, creating the file with mode 0600 (less the umask) when missing; an existing file keeps its
// mode and content.
base::Result<void> AppendLine(const std::string& path, std::string_view data);

}  // namespace talvex::keys
