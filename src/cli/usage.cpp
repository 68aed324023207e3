// The usage text, exactly as users see it: aligned with spaces, an em dash in the first line, every
// line ending in a newline.
#include "cli/usage.h"

#include <fmt/format.h>

namespace talvex::cli {

namespace {
// This is a fmt format string with a single {} field, which receives the version. Any literal
// brace added to the text must be doubled as {{ or }}. The raw string opens directly on the first
// line, so there is no leading newline. The closing )" sits on its own line, which gives the last
// line its newline.
constexpr const char* kUsageFormat =
    R"(talvex {} — self-hosted SSH jumpbox with reverse tunnels

Server (runs in Docker):
  talvex server        [-data DIR] [-listen :2222]      run the daemon
  talvex add-client    [-data DIR] -server HOST:PORT NAME
                       register a machine and print its enrollment seed
  talvex add-admin     [-data DIR] PUBKEY|FILE          allow an admin public key
  talvex show-host-key [-data DIR]                      print the daemon host public key
  talvex keygen                                         mint a host identity: TALVEX_HOST_KEY
                                                        (secret env) + TALVEX_HOST_PUBKEY (git)

Client (each remote machine):
  talvex enroll -name NAME -server HOST:PORT -host-key 'ssh-ed25519 ...' -secret S
                                              generate a key locally, self-register with
                                              the daemon (TALVEX_ENROLL_SECRET), install +
                                              start the systemd service (root)
  talvex enroll -name ... (no -secret)        same, but prints the TALVEX_CLIENT_* line
                                              for a statically declared fleet
  talvex enroll -name NAME ... -key-file F    install a pre-provisioned key (e.g. the
                                              fleet's TALVEX_SHARED_CLIENT_KEY private half)
  talvex enroll [-target 127.0.0.1:22] SEED   install from a server-minted seed (root)
  talvex client -config /etc/talvex/config.json
  talvex client -seed SEED [-target ADDR]     run ad-hoc from a seed, no install

Admin usage:
  ssh -t -A -p 2222 talvex@SERVER            interactive menu (agent forwarding lets it connect)
  ssh -J talvex@SERVER:2222 USER@NAME        transparent jump (also scp/sftp/rsync)
  ssh -p 2222 talvex@SERVER list             scriptable machine list
)";
}  // namespace

// With fmt::runtime the format is only checked when this runs. A malformed brace in the text would
// therefore throw fmt::format_error here rather than fail the build.
std::string usageText() { return fmt::format(fmt::runtime(kUsageFormat), kVersion); }

}  // namespace talvex::cli
