// Host keys from ssh-keygen for the interop tests.
#include "interop/ssh_transport/openssh_keys.h"

#include <sys/stat.h>

#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "ssh/keys/private_key.h"
#include "support/process.h"

namespace talvex::testing {

namespace {

// Maps a key type to its ssh-keygen type and size flags, for example "ecdsa-sha2-nistp384" to "-t
// ecdsa -b 384"; any type not listed throws invalid_argument.
std::vector<std::string> keygenArguments(std::string_view keyType) {
  if (keyType == "ssh-ed25519") return {"-t", "ed25519"};
  if (keyType == "ssh-rsa") return {"-t", "rsa", "-b", "2048"};
  if (keyType == "ecdsa-sha2-nistp256") return {"-t", "ecdsa", "-b", "256"};
  if (keyType == "ecdsa-sha2-nistp384") return {"-t", "ecdsa", "-b", "384"};
  if (keyType == "ecdsa-sha2-nistp521") return {"-t", "ecdsa", "-b", "521"};
  if (keyType == "ssh-dss") return {"-t", "dsa"};
  throw std::invalid_argument("no ssh-keygen key of type " + std::string(keyType));
}

}  // namespace

// The mutex is held for the whole generation, so two first calls for one type still run ssh-keygen
// once. The returned reference stays valid because std::map never moves its nodes. std::less<>
// lets find() take the string_view without building a string.
const OpenSSHKey& openSSHKey(std::string_view keyType) {
  static std::mutex mutex;
  static TempDir directory;
  static std::map<std::string, OpenSSHKey, std::less<>> keys;
  std::lock_guard lock(mutex);
  if (auto it = keys.find(keyType); it != keys.end()) return it->second;

  std::string name(keyType);
  std::string path = directory.file("host_" + name);
  std::vector<std::string> argv = {"ssh-keygen", "-q", "-N", "", "-C", "talvex test", "-f", path};
  auto type = keygenArguments(keyType);
  // The type flags go right after the program name, giving for example "ssh-keygen -t ed25519 -q
  // ... -f path".
  argv.insert(argv.begin() + 1, type.begin(), type.end());
  ProcessResult made = runProcess(argv);
  // A failed run throws with ssh-keygen's standard error, and nothing is cached, so a later call
  // tries again.
  if (made.status != 0) throw std::runtime_error("ssh-keygen failed: " + made.err);
  auto signer = ssh::parsePrivateKey(readWholeFile(path));
  if (!signer) throw std::runtime_error("loading " + path + ": " + signer.error().message());
  return keys.emplace(name, OpenSSHKey{path, *signer}).first->second;
}

void ensurePrivsepDirectory() {
  // EEXIST counts as success, so calling this more than once is harmless; any other mkdir error
  // throws.
  if (::mkdir("/run/sshd", 0755) != 0 && errno != EEXIST) throw std::runtime_error("cannot create /run/sshd");
}

}  // namespace talvex::testing
