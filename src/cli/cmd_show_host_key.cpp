// `talvex show-host-key`: prints the daemon's host public key from the data directory (minting it on
// first use) and its fingerprint, for operators to pin on machines.
#include <fmt/format.h>

#include "cli/commands.h"
#include "cli/options.h"
#include "server/host_key.h"
#include "ssh/keys/public_key.h"

namespace talvex::cli {

base::Result<void> cmdShowHostKey(const Arguments& args) {
  auto flags = showHostKeyOptions();
  parseOrExit(flags, args);

  auto signer = server::EnsureHostKey(flags.get("data"));
  if (!signer) return base::fail(signer.error());
  auto key = (*signer)->publicKey();
  fmt::print("{}\n", ssh::authorizedKeyText(*key));
  fmt::print("fingerprint: {}\n", ssh::fingerprintSha256(*key));
  return {};
}

}  // namespace talvex::cli
