// The SSH server configuration shared by all of the daemon's connections.
#include "ssh/io/config.h"

#include "server/auth_checks.h"
#include "server/server.h"

namespace talvex::server {

ssh::ServerConfig Server::sshConfig() const {
  ssh::ServerConfig config;
  config.version = "SSH-2.0-talvex";
  config.hostKeys = {signer};
  config.publicKey = [this](const ssh::AuthMetadata& meta, const ssh::PublicKey& key) {
    return publicKeyCheck(*this, meta, key);
  };
  // Without a secret the method is not even offered, so clients never prompt for a password.
  if (!enrollSecret.empty()) {
    config.password = [this](const ssh::AuthMetadata&, std::string_view password) {
      return passwordCheck(*this, password);
    };
  }
  return config;
}

}  // namespace talvex::server
