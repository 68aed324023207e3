// Ed25519 key pair generation in OpenSSH's text forms.
#include "keys/generate.h"

#include "base/strings.h"
#include "ssh/keys/private_key.h"
#include "ssh/keys/public_key.h"
#include "ssh/keys/signer.h"

namespace talvex::keys {

base::Result<KeyPair> Generate(std::string_view comment) {
  auto signer = ssh::generateEd25519();
  if (!signer) return base::fail(std::move(signer.error()));
  auto pem = ssh::encodeOpenSSHPrivateKey(**signer, comment);
  if (!pem) return base::fail(std::move(pem.error()));

  KeyPair pair;
  pair.privatePem = std::move(*pem);
  pair.publicLine = base::trimSpace(ssh::authorizedKeyText(*(*signer)->publicKey()));
  if (!comment.empty()) {
    pair.publicLine += ' ';
    pair.publicLine += comment;
  }
  pair.publicLine += '\n';
  return pair;
}

}  // namespace talvex::keys
