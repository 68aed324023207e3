// `talvex add-client`: registers one machine. Its key pair is generated here, the public half is
// appended to the data directory's authorized_clients, and the private half leaves only inside the
// printed enrollment seed. The data directory's lock is held across the check and the append, so a
// daemon rewriting the file at the same moment cannot drop the new line.
#include <fmt/format.h>

#include "base/files.h"
#include "base/quote.h"
#include "base/strings.h"
#include "cli/commands.h"
#include "cli/options.h"
#include "keys/authorized.h"
#include "keys/generate.h"
#include "keys/name.h"
#include "seed/seed.h"
#include "server/host_key.h"
#include "ssh/keys/public_key.h"

namespace talvex::cli {

namespace {

// The variable name a statically declared fleet uses for this machine: TALVEX_CLIENT_WEB_1.
std::string declarationName(const std::string& name) {
  std::string upper = base::toUpperAscii(name);
  for (char& c : upper) {
    if (c == '-') c = '_';
  }
  return "TALVEX_CLIENT_" + upper;
}

}  // namespace

base::Result<void> cmdAddClient(const Arguments& args) {
  auto flags = addClientOptions();
  parseOrExit(flags, args);
  if (flags.positional().size() != 1) return base::fail("usage: talvex add-client -server HOST:PORT NAME");

  const std::string name = base::toLowerAscii(flags.positional()[0]);
  if (!keys::nameValid(name)) {
    return base::failf("invalid name {} (lowercase letters, digits, dashes, max 32 chars)", base::quote(name));
  }
  const std::string& serverAddress = flags.get("server");
  if (serverAddress.empty()) {
    return base::fail("-server (or TALVEX_PUBLIC_ADDR) is required: the address clients will dial");
  }

  const std::string& dataDir = flags.get("data");
  // A missing data directory cannot be locked; the steps below then report it in their own words.
  auto lock = base::lockDirectory(dataDir);
  if (!lock && !base::isNotFound(lock.error())) return base::fail(lock.error());

  const std::string clientsPath = base::joinPath(dataDir, "authorized_clients");
  auto registered = keys::LoadAuthorized(clientsPath);
  if (!registered) return base::fail(registered.error());
  for (const auto& [blob, entry] : *registered) {
    if (entry.Comment == name) {
      return base::failf("machine {} already registered; pick another name or remove its line from {}",
                         base::quote(name), "authorized_clients");
    }
  }

  auto hostKey = server::EnsureHostKey(dataDir);
  if (!hostKey) return base::fail(hostKey.error());
  auto generated = keys::Generate(name);
  if (!generated) return base::fail(generated.error());
  auto appended = keys::AppendLine(clientsPath, generated->publicLine);
  if (!appended) return base::fail(appended.error());

  seed::Seed seed;
  seed.Name = name;
  seed.Server = serverAddress;
  seed.ServerHostKey = base::trimSpace(ssh::authorizedKeyText(*(*hostKey)->publicKey()));
  seed.PrivateKey = generated->privatePem;

  fmt::print("registered machine {}\n\n", base::quote(name));
  fmt::print("Run ON {}, as root (treat the seed as a secret — it contains the machine's private key):\n\n", name);
  fmt::print("  talvex enroll '{}'\n\n", seed.Encode());
  fmt::print("Static deployments: declare it in the compose environment instead (file entry is then ignored):\n\n");
  std::string publicLine = generated->publicLine;
  if (!publicLine.empty() && publicLine.back() == '\n') publicLine.pop_back();
  fmt::print("  {}: \"{}\"\n", declarationName(name), publicLine);
  return {};
}

}  // namespace talvex::cli
