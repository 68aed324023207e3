// One entry of an OpenSSH authorized_keys file: optional options, key type, base64 key blob,
// optional comment (sshd(8), "AUTHORIZED_KEYS FILE FORMAT"). Files, blank lines and "#" comments
// are the caller's business; this reads one line.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "ssh/keys/public_key.h"

namespace talvex::ssh {

struct AuthorizedKeyLine {
  PublicKeyPtr key;
  std::string comment;               // everything after the blob, trimmed; may contain spaces
  std::vector<std::string> options;  // raw text of each option, quotes and backslashes kept
};

// A carriage return or line feed ends the line; surrounding white space is ignored. Fields are
// separated by spaces or tabs. When the first field and the next are not a key type and its blob,
// the first field is read as the options: split on commas outside double quotes (a quote after a
// backslash neither opens nor closes), ended by the first space or tab outside quotes, empty
// options dropped. The type name must equal the type inside the blob. A line without a key fails
// with kNoKeyFound ("ssh: no key found").
base::Result<AuthorizedKeyLine> parseAuthorizedKey(std::string_view line);

}  // namespace talvex::ssh
