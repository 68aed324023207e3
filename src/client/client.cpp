// Building a Client: the machine's key is read and parsed once, the daemon's host key parsed from
// its authorized-key line; every later connection uses both as they were then.
#include "client/client.h"

#include <openssl/crypto.h>

#include "base/files.h"
#include "ssh/keys/authorized_key.h"
#include "ssh/keys/private_key.h"

namespace talvex::client {

base::Result<std::shared_ptr<Client>> New(std::string name, std::string server, std::string serverHostKey,
                                          std::string keyPath, std::string target) {
  auto pem = base::readFile(keyPath);
  if (!pem) return base::fail(pem.error());
  auto signer = ssh::parsePrivateKey(*pem);
  OPENSSL_cleanse(pem->data(), pem->size());  // the parsed key holds what is needed
  if (!signer) return base::failf("{}: {}", keyPath, signer.error().message());
  auto hostKey = ssh::parseAuthorizedKey(serverHostKey);
  if (!hostKey) return base::failf("server host key: {}", hostKey.error().message());

  std::shared_ptr<Client> client(new Client());
  client->cfg = config::Config{.Name = std::move(name),
                               .Server = std::move(server),
                               .ServerHostKey = std::move(serverHostKey),
                               .KeyPath = std::move(keyPath),
                               .Target = std::move(target)};
  client->signer = std::move(*signer);
  client->hostKey = std::move(hostKey->key);
  return client;
}

}  // namespace talvex::client
