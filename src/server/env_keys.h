// Key declarations in the daemon's environment. A deployment may list its admins and machines in
// variables (a compose file) instead of the data-directory files; a declared family replaces its
// file for the daemon's whole run. Each family is one list variable holding authorized-key text
// (TALVEX_ADMINS, TALVEX_CLIENTS) plus any number of per-name variables holding one key line each
// (TALVEX_ADMIN_ALICE, TALVEX_CLIENT_WEB_01), whose name serves when the line carries no comment.
#pragma once

#include <optional>
#include <string_view>

#include "base/error.h"
#include "keys/authorized.h"
#include "server/environment.h"

namespace talvex::server {

// Reads one family: the list variable `listVar` and every variable whose name begins with `prefix`
// and an underscore. Without any non-blank declaration the result holds no set; a declaration that
// yields no key (a list of comment lines only) gives an empty set, which still replaces the file.
// Per-name variables follow the list's lines in byte order of their whole "NAME=value" entries, so
// a later one wins for a repeated key. Errors: "<VAR>: <reason>" for a bad per-name line,
// "environment (<prefix>*):<line>: <reason>" for a bad list line.
base::Result<std::optional<keys::AuthorizedSet>> envAuthorized(const Environment& env, std::string_view listVar,
                                                               std::string_view prefix);

// Every machine's name (its comment, taken as written) must satisfy keys::NamePattern and belong
// to one key only, since the name is what admins reach a machine by.
base::Result<void> validateClientNames(const keys::AuthorizedSet& set);

}  // namespace talvex::server
