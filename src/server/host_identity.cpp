// Host key from the environment or the data directory, and the pin check. The environment form is
// what `talvex keygen` prints (base64 of the PEM text, one line), but PEM pasted as it is works too.
#include "server/host_identity.h"

#include <openssl/crypto.h>

#include "base/base64.h"
#include "base/log.h"
#include "server/host_key.h"
#include "ssh/keys/authorized_key.h"
#include "ssh/keys/private_key.h"
#include "ssh/keys/public_key.h"

namespace talvex::server {

namespace {

base::Result<ssh::SignerPtr> hostKeyFromValue(const std::string& value) {
  std::string pem;
  if (value.find("BEGIN") != std::string::npos) {
    pem = value;
  } else {
    auto decoded = base::base64Decode(value, /*skipNewlines=*/true);
    if (!decoded) return base::failf("TALVEX_HOST_KEY is neither PEM nor base64: {}", decoded.error().message());
    pem = ssh::toText(*decoded);
  }
  auto signer = ssh::parsePrivateKey(pem);
  // The decoded text is the private key itself; it should not linger in freed memory.
  OPENSSL_cleanse(pem.data(), pem.size());
  if (!signer) return base::failf("TALVEX_HOST_KEY: {}", signer.error().message());
  return signer;
}

}  // namespace

base::Result<ssh::SignerPtr> loadHostIdentity(const std::string& dataDir, const Environment& env) {
  ssh::SignerPtr signer;
  std::string source;
  if (std::string value = envValue(env, "TALVEX_HOST_KEY"); !value.empty()) {
    auto loaded = hostKeyFromValue(value);
    OPENSSL_cleanse(value.data(), value.size());
    if (!loaded) return base::fail(std::move(loaded.error()));
    signer = std::move(*loaded);
    base::logf("host key supplied via environment");
    source = "TALVEX_HOST_KEY";
  } else {
    auto ensured = EnsureHostKey(dataDir);
    if (!ensured) return base::fail(std::move(ensured.error()));
    signer = std::move(*ensured);
    source = "data volume";
  }

  if (const std::string pin = envValue(env, "TALVEX_HOST_PUBKEY"); !pin.empty()) {
    auto declared = ssh::parseAuthorizedKey(pin);
    if (!declared) return base::failf("TALVEX_HOST_PUBKEY: {}", declared.error().message());
    const ssh::PublicKeyPtr actual = signer->publicKey();
    if (!ssh::sameKey(*actual, *declared->key)) {
      return base::failf(
          "host key mismatch: {} has {} but TALVEX_HOST_PUBKEY declares {} — refusing to start with an "
          "undeclared identity",
          source, ssh::fingerprintSha256(*actual), ssh::fingerprintSha256(*declared->key));
    }
  }
  return signer;
}

}  // namespace talvex::server
