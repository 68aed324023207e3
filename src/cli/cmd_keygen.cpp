// `talvex keygen`: mints a host identity for deployments that keep the host key in the environment.
// Nothing is written to disk; the private key is printed once, base64-encoded for an env variable.
#include <fmt/format.h>

#include "base/base64.h"
#include "base/strings.h"
#include "cli/commands.h"
#include "cli/options.h"
#include "keys/generate.h"
#include "ssh/keys/authorized_key.h"
#include "ssh/keys/public_key.h"

namespace talvex::cli {

base::Result<void> cmdKeygen(const Arguments& args) {
  auto flags = keygenOptions();
  parseOrExit(flags, args);

  auto generated = keys::Generate(flags.get("comment"));
  if (!generated) return base::fail(generated.error());
  auto parsed = ssh::parseAuthorizedKey(generated->publicLine);
  if (!parsed) return base::fail(parsed.error());

  const std::string publicLine = base::trimSpace(generated->publicLine);
  fmt::print("fingerprint: {}\n\n", ssh::fingerprintSha256(*parsed->key));
  fmt::print("Pin in the compose file (public — safe for git):\n\n");
  fmt::print("  TALVEX_HOST_PUBKEY: \"{}\"\n\n", publicLine);
  fmt::print("Set as a deployment env var (SECRET — Portainer stack env, never git):\n\n");
  fmt::print("  TALVEX_HOST_KEY={}\n\n", base::base64Encode(ssh::asBytes(generated->privatePem)));
  fmt::print("Machines enroll with:  -host-key '{}'\n", publicLine);
  return {};
}

}  // namespace talvex::cli
