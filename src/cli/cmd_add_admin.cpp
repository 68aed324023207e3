// `talvex add-admin`: allows one admin public key, optionally limited to some machines, by appending
// its line to the data directory's authorized_admins (under the data directory's lock).
#include <fmt/format.h>

#include "base/files.h"
#include "base/quote.h"
#include "base/strings.h"
#include "cli/commands.h"
#include "cli/options.h"
#include "keys/authorized.h"
#include "server/host_key.h"
#include "ssh/keys/authorized_key.h"
#include "ssh/keys/public_key.h"

namespace talvex::cli {

base::Result<void> cmdAddAdmin(const Arguments& args) {
  auto flags = addAdminOptions();
  parseOrExit(flags, args);
  if (flags.positional().size() != 1) {
    return base::fail(
        "usage: talvex add-admin [-allow 'pellam,web-*'] 'ssh-ed25519 AAAA... comment' (or a path to a .pub file)");
  }

  const std::string& argument = flags.positional()[0];
  std::string line;
  // A key line has a space between its type and its key, so an argument without one is read as a
  // file path.
  if (argument.find(' ') == std::string::npos) {
    auto content = base::readFile(argument);
    if (!content) {
      return base::failf("{} is neither a key line nor a readable file: {}", base::quote(argument),
                         content.error().message());
    }
    // Trimming drops the .pub file's own newline, since a newline is added when appending below.
    line = base::trimSpace(*content);
  } else {
    line = argument;
  }
  if (const std::string& allow = flags.get("allow"); !allow.empty()) {
    // Quoting keeps commas and other characters inside the one option value. The line is parsed
    // next, so a bad option fails before anything is written.
    line = "allow=" + base::quote(allow) + " " + line;
  }

  auto parsed = ssh::parseAuthorizedKey(line);
  if (!parsed) return base::failf("invalid public key: {}", parsed.error().message());

  const std::string& dataDir = flags.get("data");
  {
    auto lock = base::lockDirectory(dataDir);
    // A data directory that is not found is tolerated, and the append below then runs without a
    // lock. Any other lock error stops the command.
    if (!lock && !base::isNotFound(lock.error())) return base::fail(lock.error());
    auto appended = keys::AppendLine(base::joinPath(dataDir, "authorized_admins"), line + "\n");
    if (!appended) return base::fail(appended.error());
  }

  fmt::print("admin key added: {} {}\n", ssh::fingerprintSha256(*parsed->key), parsed->comment);
  // If EnsureHostKey fails, no host key line is printed, and the admin line stays added.
  if (auto hostKey = server::EnsureHostKey(dataDir)) {
    fmt::print("daemon host key (verify on first connect): {}\n", ssh::fingerprintSha256(*(*hostKey)->publicKey()));
  }
  return {};
}

}  // namespace talvex::cli
