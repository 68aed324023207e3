// The daemon object: its configuration, settled once at start from the command line, the data
// directory and the environment, and the shared objects every connection task works with (the
// registry of connected machines, the failure limiter, the pinned machine host keys).
//
// Thread safety: after New every field is read-only and read without locking, except the objects
// that lock themselves (reg, lim, hk) and fileMu. Lock order: fileMu before the registry's lock.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/files.h"
#include "keys/authorized.h"
#include "server/environment.h"
#include "server/key_file_cache.h"
#include "server/limiter.h"
#include "server/machine_host_keys.h"
#include "server/registry.h"
#include "server/timers.h"
#include "ssh/keys/public_key.h"
#include "ssh/keys/signer.h"

namespace talvex::ssh {
struct ServerConfig;
}

namespace talvex::server {

// Held while the daemon rewrites authorized_clients (enrollment, revocation): fileMu against the
// daemon's other tasks, and the data directory's advisory lock against the operator commands, which
// take that lock when they append. Released in the reverse order.
class KeyFilesLock {
 public:
  KeyFilesLock(std::unique_lock<std::mutex> files, base::DirectoryLock directory)
      : files_(std::move(files)), directory_(std::move(directory)) {}

 private:
  std::unique_lock<std::mutex> files_;
  base::DirectoryLock directory_;
};

struct Server {
  Server(std::string dataDir, std::string listen, ssh::SignerPtr signer);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  const std::string DataDir;    // from -data
  const std::string Listen;     // from -listen
  const ssh::SignerPtr signer;  // the host key
  Registry reg;
  limiter lim;
  hostKeys hk;
  // Keys declared in the environment; set, even when empty, they replace the file of their role.
  std::optional<keys::AuthorizedSet> staticClients;
  std::optional<keys::AuthorizedSet> staticAdmins;
  std::string enrollSecret;           // empty: dynamic enrollment is off
  std::mutex fileMu;                  // the daemon's own read-modify-write of authorized_clients
  ssh::PublicKeyPtr sharedClientKey;  // the fleet-wide machine key, or null
  Timers timers;                      // set before Run, read-only from then on

  // Listens on Listen and serves every connection in a task of its own, on as many threads as the
  // machine has cores. Returns only when listening or accepting fails.
  base::Result<void> Run();
  // The SSH server configuration every connection shares: one host key, the public-key check, and
  // the password check only while enrollment is on.
  ssh::ServerConfig sshConfig() const;

  // The machine keys: the declared set, or authorized_clients read afresh, so an edit of the file
  // counts from the next authentication on (the file is parsed again only when its bytes changed).
  // Takes no lock of the Server's.
  base::Result<std::shared_ptr<const keys::AuthorizedSet>> lookupClients() const;
  // The admin keys: the declared set, or authorized_admins read afresh, likewise.
  base::Result<std::shared_ptr<const keys::AuthorizedSet>> lookupAdmins() const;

  // Takes fileMu and then the data directory's lock; waits while an operator command holds it.
  base::Result<KeyFilesLock> lockKeyFiles();

  // Takes a machine out of the fleet: removes every authorized_clients line whose comment is `name`
  // (trimmed, lower-cased) under lockKeyFiles, then disconnects the machine if it is connected.
  // Refused while machine keys are declared in the environment.
  base::Result<void> revokeMachine(std::string_view name);
  // The name (comment) of every machine key, connected or not, one per key, in no particular order.
  // Takes no lock.
  base::Result<std::vector<std::string>> enrolledNames() const;

 private:
  KeyFileCache clientKeys_;
  KeyFileCache adminKeys_;
};

// Builds the daemon from the command line and the environment: settles the host key (environment
// or data directory, pinned by TALVEX_HOST_PUBKEY), creates missing data files (0600), reads the
// declared keys, the shared machine key and the enrollment secret, and logs each optional feature
// that is on. Files created before a failure stay.
base::Result<std::unique_ptr<Server>> New(const std::string& dataDir, const std::string& listen,
                                          const Environment& env = processEnvironment());

}  // namespace talvex::server
