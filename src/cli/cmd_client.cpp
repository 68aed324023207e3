// `talvex client`: runs the machine's tunnel client, from the machine's configuration file (as the
// installed service does) or straight from an enrollment seed for an ad-hoc run. From a seed, the
// private key passes through a temporary file of mode 0600 only for as long as the client needs to
// read it: the file is gone before the first connection, and on every failure path.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>

#include "base/files.h"
#include "cli/commands.h"
#include "cli/options.h"
#include "client/client.h"
#include "client/timers.h"
#include "config/config.h"
#include "seed/seed.h"

namespace talvex::cli {

namespace {

constexpr std::string_view kClientUsage = "usage: talvex client -config PATH | -seed SEED [-target ADDR]";

// The directory for temporary files: $TMPDIR, or /tmp when it is unset or empty.
std::string temporaryDirectory() {
  const char* dir = std::getenv("TMPDIR");
  return dir != nullptr && *dir != '\0' ? std::string(dir) : std::string("/tmp");
}

// A key file named "talvex-key-*" in the temporary directory, removed when this object goes.
class TemporaryKeyFile {
 public:
  static base::Result<TemporaryKeyFile> create(std::string_view pem) {
    const std::string dir = temporaryDirectory();
    std::string path = base::joinPath(dir, "talvex-key-XXXXXX");
    const int fd = ::mkostemp(path.data(), O_CLOEXEC);
    if (fd < 0) {
      return base::fail(base::Error::fromErrno(fmt::format("createtemp {}", base::joinPath(dir, "talvex-key-*")), errno));
    }
    TemporaryKeyFile file(path);
    if (::fchmod(fd, 0600) != 0) {
      const int err = errno;
      ::close(fd);
      return base::fail(base::Error::fromErrno(fmt::format("chmod {}", path), err));
    }
    while (!pem.empty()) {
      const ssize_t n = ::write(fd, pem.data(), pem.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        const int err = errno;
        ::close(fd);
        return base::fail(base::Error::fromErrno(fmt::format("write {}", path), err));
      }
      pem.remove_prefix(size_t(n));
    }
    if (::close(fd) != 0 && errno != EINTR) {
      return base::fail(base::Error::fromErrno(fmt::format("close {}", path), errno));
    }
    return file;
  }

  TemporaryKeyFile(TemporaryKeyFile&& other) noexcept : path_(std::exchange(other.path_, std::nullopt)) {}
  TemporaryKeyFile& operator=(TemporaryKeyFile&&) = delete;
  ~TemporaryKeyFile() {
    if (path_) ::unlink(path_->c_str());
  }

  const std::string& path() const { return *path_; }

 private:
  explicit TemporaryKeyFile(std::string path) : path_(std::move(path)) {}
  std::optional<std::string> path_;
};

// The client described by a seed, its key read from a temporary file that is removed again as
// soon as New has read it.
base::Result<std::shared_ptr<client::Client>> clientFromSeed(const std::string& text, const std::string& target) {
  auto decoded = seed::Decode(text);
  if (!decoded) return base::fail(decoded.error());
  auto keyFile = TemporaryKeyFile::create(decoded->PrivateKey);
  if (!keyFile) return base::fail(keyFile.error());
  return client::New(decoded->Name, decoded->Server, decoded->ServerHostKey, keyFile->path(), target);
}

base::Result<std::shared_ptr<client::Client>> clientFromConfig(const std::string& path) {
  auto loaded = config::Load(path);
  if (!loaded) return base::fail(loaded.error());
  return client::New(loaded->Name, loaded->Server, loaded->ServerHostKey, loaded->KeyPath, loaded->Target);
}

}  // namespace

base::Result<void> cmdClient(const Arguments& args) {
  auto flags = clientOptions();
  parseOrExit(flags, args);

  base::Result<std::shared_ptr<client::Client>> built = base::fail(std::string(kClientUsage));
  if (!flags.get("seed").empty()) {
    built = clientFromSeed(flags.get("seed"), flags.get("target"));
  } else if (!flags.get("config").empty()) {
    built = clientFromConfig(flags.get("config"));
  }
  if (!built) return base::fail(built.error());

  // Test hook: tests of the built binary shorten the time limits; unset, the client keeps its own.
  const char* hook = std::getenv(client::kTestTimersVariable);
  auto timers = client::timersFromTestHook(hook != nullptr ? hook : "");
  if (!timers) return base::fail(timers.error());
  (*built)->timers = *timers;
  (*built)->Run();
}

}  // namespace talvex::cli
