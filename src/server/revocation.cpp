// Revocation and the list of enrolled machines. A machine is known by the comment of its key line,
// so revoking a name removes every line carrying it, under the key files' lock that enrollment and
// the operator commands also take, so no line they append is lost by the rewrite.
#include "server/revocation.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/files.h"
#include "base/log.h"
#include "base/quote.h"
#include "base/strings.h"
#include "server/server.h"
#include "ssh/keys/authorized_key.h"

namespace talvex::server {

namespace {

constexpr const char* kClientsFile = "authorized_clients";

base::Error pathError(std::string_view op, std::string_view path, int errnoValue) {
  return base::Error::fromErrno(fmt::format("{} {}", op, path), errnoValue);
}

bool carriesName(std::string_view line, std::string_view name) {
  const std::string trimmed = base::trimSpace(line);
  if (trimmed.empty() || trimmed.starts_with('#')) return false;
  auto parsed = ssh::parseAuthorizedKey(line);
  return parsed && parsed->comment == name;
}

}  // namespace

std::optional<std::string> withoutMachine(std::string_view content, std::string_view name) {
  std::string kept;
  bool dropped = false;
  bool first = true;
  for (const std::string& line : base::split(content, "\n")) {
    if (carriesName(line, name)) {
      dropped = true;
      continue;
    }
    if (!first) kept += '\n';
    kept += line;
    first = false;
  }
  if (!dropped) return std::nullopt;
  kept.erase(0, kept.find_first_not_of('\n'));
  return kept;
}

base::Result<void> replaceKeyFile(const std::string& path, std::string_view data) {
  const std::string temporary = path + ".tmp";
  int fd;
  do {
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return base::fail(pathError("open", temporary, errno));
  // A temporary file left by an earlier failure keeps its mode through O_TRUNC; a key list is 0600.
  int err = ::fchmod(fd, 0600) < 0 ? errno : 0;
  const char* failed = "chmod";
  while (err == 0 && !data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
      failed = "write";
      break;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  if (err == 0 && ::fsync(fd) < 0) {
    err = errno;
    failed = "sync";
  }
  if (::close(fd) < 0 && err == 0 && errno != EINTR) {
    err = errno;
    failed = "close";
  }
  if (err != 0) return base::fail(pathError(failed, temporary, err));
  if (::rename(temporary.c_str(), path.c_str()) < 0) {
    return base::fail(pathError("rename", fmt::format("{} {}", temporary, path), errno));
  }
  return {};
}

base::Result<void> syncDirectoryOf(const std::string& path) {
  const auto slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::fail(pathError("open", dir, errno));
  const int err = ::fsync(fd) < 0 ? errno : 0;
  ::close(fd);
  if (err != 0) return base::fail(pathError("sync", dir, err));
  return {};
}

base::Result<void> Server::revokeMachine(std::string_view requested) {
  if (staticClients) {
    return base::fail("machines are declared statically; remove the TALVEX_CLIENT_* entry and redeploy");
  }
  const std::string name = base::toLowerAscii(base::trimSpace(requested));

  auto lock = lockKeyFiles();
  if (!lock) return base::fail(std::move(lock.error()));
  const std::string path = base::joinPath(DataDir, kClientsFile);
  auto content = base::readFile(path);
  if (!content) return base::fail(std::move(content.error()));
  auto rest = withoutMachine(*content, name);
  if (!rest) return base::failf("no enrolled machine named {}", base::quote(name));
  if (auto replaced = replaceKeyFile(path, *rest); !replaced) return replaced;
  // From here the key is gone for every later authentication, so the machine goes too, even if
  // making the rename durable fails.
  auto synced = syncDirectoryOf(path);

  // Lock order: fileMu (held) before the registry's lock.
  if (MachinePtr machine = reg.Get(name)) machine->closeConnection();
  base::logf("revoked machine {}", base::quote(name));
  return synced;
}

base::Result<std::vector<std::string>> Server::enrolledNames() const {
  auto keys = lookupClients();
  if (!keys) return base::fail(std::move(keys.error()));
  std::vector<std::string> names;
  names.reserve((*keys)->size());
  for (const auto& [blob, entry] : **keys) names.push_back(entry.Comment);
  return names;
}

}  // namespace talvex::server
