// The public-key and password checks of the daemon's SSH server.
#include "server/auth_checks.h"

#include <openssl/crypto.h>

#include <utility>

#include "base/log.h"
#include "base/quote.h"
#include "base/strings.h"
#include "keys/name.h"

namespace talvex::server {

namespace {

// Wraps a reason as the rejecting side of an AuthVerdict.
std::unexpected<std::string> reject(std::string reason) { return std::unexpected(std::move(reason)); }

}  // namespace

ssh::AuthVerdict publicKeyCheck(const Server& server, const ssh::AuthMetadata& meta, const ssh::PublicKey& key) {
  const ssh::Bytes& blob = key.blob();
  // Views the key's wire bytes as text so they can be looked up directly in the key maps, which
  // are keyed by blob.
  const std::string_view wire(reinterpret_cast<const char*>(blob.data()), blob.size());

  auto clients = server.lookupClients();
  if (!clients) {
    base::logf("error loading client keys: {}", clients.error().message());
    // A failed load rejects at once rather than going on to the admin or shared keys.
    return reject("authorization unavailable");
  }
  if (auto found = (*clients)->find(wire); found != (*clients)->end()) {
    const std::string& name = found->second.Comment;
    // A listed machine key still needs a valid name: its comment is used as written.
    if (!keys::nameValid(name)) return reject("client key has invalid machine name " + base::quote(name));
    return ssh::Permissions{{"role", "client"}, {"name", name}};
  }

  auto admins = server.lookupAdmins();
  if (!admins) {
    base::logf("error loading admin keys: {}", admins.error().message());
    return reject("authorization unavailable");
  }
  if (auto found = (*admins)->find(wire); found != (*admins)->end()) {
    return ssh::Permissions{{"role", "admin"}, {"name", found->second.Comment}, {"allow", found->second.Option("allow")}};
  }

  if (server.sharedClientKey && server.sharedClientKey->blob() == blob) {
    // The user name is lower-cased first, so a shared-key login as "Web-01" claims the name
    // "web-01".
    const std::string name = base::toLowerAscii(meta.user);
    if (!keys::nameValid(name)) return reject("shared-key client has invalid machine name " + base::quote(meta.user));
    // The shared key is held by the whole fleet: letting it claim a keyed machine's name would let
    // any machine displace that one and receive its tunnels.
    for (const auto& [_, entry] : **clients) {
      if (entry.Comment == name) {
        return reject("shared-key client may not use the name " + base::quote(name) + " of a machine with its own key");
      }
    }
    return ssh::Permissions{{"role", "client"}, {"name", name}};
  }

  // The SHA-256 fingerprint lets the log identify the key that was refused.
  return reject("unknown key " + ssh::fingerprintSha256(key));
}

ssh::AuthVerdict passwordCheck(const Server& server, std::string_view password) {
  const std::string& secret = server.enrollSecret;
  // An empty secret matches no password. The sizes are compared first because CRYPTO_memcmp reads
  // secret.size() bytes from both sides.
  if (!secret.empty() && password.size() == secret.size() &&
      CRYPTO_memcmp(password.data(), secret.data(), secret.size()) == 0) {
    return ssh::Permissions{{"role", "enroll"}};
  }
  return reject("bad enrollment secret");
}

}  // namespace talvex::server
