// Construction of the daemon and its key lookups. New reads every setting once, in a fixed order
// whose first failure stops the start, and says in the log which optional features are on.
#include "server/server.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <utility>

#include "base/log.h"
#include "server/env_keys.h"
#include "server/host_identity.h"
#include "ssh/keys/authorized_key.h"

namespace talvex::server {

namespace {

using namespace std::chrono_literals;

constexpr std::size_t kMaxFailures = 5;
constexpr auto kFailureWindow = 10min;
constexpr std::size_t kMinEnrollSecret = 16;

constexpr const char* kClientsFile = "authorized_clients";
constexpr const char* kAdminsFile = "authorized_admins";
constexpr const char* kMachineHostKeysFile = "machine_hostkeys";

// Creates the file empty when it does not exist. Anything else a status query reports (say, the
// path is a directory, or unreadable) is left for the first use of the file to surface.
base::Result<void> ensureFile(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0 || errno != ENOENT) return {};
  auto created = base::createExclusive(path, "", 0600);
  // An operator command may have created it since; its content is then not ours to touch.
  if (!created && !created.error().is(std::errc::file_exists)) return created;
  return {};
}

}  // namespace

Server::Server(std::string dataDir, std::string listen, ssh::SignerPtr signer)
    : DataDir(std::move(dataDir)),
      Listen(std::move(listen)),
      signer(std::move(signer)),
      lim(kMaxFailures, kFailureWindow),
      hk(base::joinPath(DataDir, kMachineHostKeysFile)),
      clientKeys_(base::joinPath(DataDir, kClientsFile)),
      adminKeys_(base::joinPath(DataDir, kAdminsFile)) {}

base::Result<std::unique_ptr<Server>> New(const std::string& dataDir, const std::string& listen,
                                          const Environment& env) {
  auto signer = loadHostIdentity(dataDir, env);
  if (!signer) return base::fail(std::move(signer.error()));

  for (const char* file : {kClientsFile, kAdminsFile, kMachineHostKeysFile}) {
    if (auto ensured = ensureFile(base::joinPath(dataDir, file)); !ensured)
      return base::fail(std::move(ensured.error()));
  }

  auto server = std::make_unique<Server>(dataDir, listen, std::move(*signer));

  auto admins = envAuthorized(env, "TALVEX_ADMINS", "TALVEX_ADMIN");
  if (!admins) return base::fail(std::move(admins.error()));
  if (*admins) {
    base::logf("{} admin key(s) declared in environment; {} file is ignored", (*admins)->size(), kAdminsFile);
    server->staticAdmins = std::move(*admins);
  }

  auto clients = envAuthorized(env, "TALVEX_CLIENTS", "TALVEX_CLIENT");
  if (!clients) return base::fail(std::move(clients.error()));
  if (*clients) {
    if (auto valid = validateClientNames(**clients); !valid) return base::fail(std::move(valid.error()));
    base::logf("{} machine key(s) declared in environment; {} file is ignored", (*clients)->size(), kClientsFile);
    server->staticClients = std::move(*clients);
  }

  if (const std::string shared = envValue(env, "TALVEX_SHARED_CLIENT_KEY"); !shared.empty()) {
    auto line = ssh::parseAuthorizedKey(shared);
    if (!line) return base::failf("TALVEX_SHARED_CLIENT_KEY: {}", line.error().message());
    server->sharedClientKey = std::move(line->key);
    base::logf("shared client key enabled ({}); machine names come from the SSH username",
               ssh::fingerprintSha256(*server->sharedClientKey));
  }

  server->enrollSecret = envValue(env, "TALVEX_ENROLL_SECRET");
  if (!server->enrollSecret.empty()) {
    if (server->staticClients) {
      return base::fail(
          "TALVEX_ENROLL_SECRET and TALVEX_CLIENT_* are mutually exclusive: dynamic enrollment writes "
          "authorized_clients, which static client declarations ignore");
    }
    if (server->enrollSecret.size() < kMinEnrollSecret) {
      return base::fail("TALVEX_ENROLL_SECRET must be at least 16 characters");
    }
    base::logf("dynamic machine enrollment is enabled");
  }
  return server;
}

// A declared set is handed out without an owner of its own: the Server outlives every caller.
base::Result<std::shared_ptr<const keys::AuthorizedSet>> Server::lookupClients() const {
  if (staticClients) return std::shared_ptr<const keys::AuthorizedSet>(std::shared_ptr<void>(), &*staticClients);
  return clientKeys_.load();
}

base::Result<std::shared_ptr<const keys::AuthorizedSet>> Server::lookupAdmins() const {
  if (staticAdmins) return std::shared_ptr<const keys::AuthorizedSet>(std::shared_ptr<void>(), &*staticAdmins);
  return adminKeys_.load();
}

base::Result<KeyFilesLock> Server::lockKeyFiles() {
  std::unique_lock files(fileMu);
  auto directory = base::lockDirectory(DataDir);
  if (!directory) return base::fail(std::move(directory.error()));
  return KeyFilesLock(std::move(files), std::move(*directory));
}

}  // namespace talvex::server
