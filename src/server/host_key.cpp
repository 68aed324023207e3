// Load-or-mint of the daemon host key. A freshly minted key is written to a temporary file and
// linked into place, so `host_key` appears complete or not at all, and a second process racing us
// finds the first key instead of replacing it.
#include "server/host_key.h"

#include "base/files.h"
#include "base/publish_file.h"
#include "ssh/keys/private_key.h"
#include "ssh/keys/public_key.h"

namespace talvex::server {

namespace {
constexpr const char* kHostKeyComment = "talvex-host-key";
}  // namespace

base::Result<ssh::SignerPtr> EnsureHostKey(const std::string& dataDir) {
  const std::string keyPath = base::joinPath(dataDir, "host_key");
  for (int attempt = 0;; ++attempt) {
    auto existing = base::readFile(keyPath);
    if (existing) return ssh::parsePrivateKey(*existing);
    if (!base::isNotFound(existing.error())) return base::fail(existing.error());

    auto minted = ssh::generateEd25519();
    if (!minted) return base::fail(minted.error());
    auto pem = ssh::encodeOpenSSHPrivateKey(**minted, kHostKeyComment);
    if (!pem) return base::fail(pem.error());

    auto published = base::publishNewFile(keyPath, *pem, 0600);
    if (!published) {
      // Someone else minted it between our read and our link: use theirs.
      if (published.error().is(std::errc::file_exists) && attempt == 0) continue;
      return base::wrapf("writing host key: ", published.error());
    }
    // The public line is a convenience for operators; failing to write it changes nothing.
    (void)base::writeFile(base::joinPath(dataDir, "host_key.pub"),
                          ssh::authorizedKeyText(*(*minted)->publicKey()) + "\n", 0644);
    return ssh::parsePrivateKey(*pem);
  }
}

}  // namespace talvex::server
