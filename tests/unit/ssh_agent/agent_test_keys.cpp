// Keys made with OpenSSL's generator and read back through parsePrivateKey.
#include "unit/ssh_agent/agent_test_keys.h"

#include <memory>
#include <stdexcept>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "ssh/keys/private_key.h"

namespace talvex::ssh::testing {

namespace {

// Takes ownership of the generated key, so it is freed even when an exception is thrown. A null
// key means generation failed. The key is written as unencrypted PEM to a memory BIO and read back
// through parsePrivateKey, so the signer comes from the same parsing path as a key file.
SignerPtr fromOpenssl(EVP_PKEY* raw) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(raw, EVP_PKEY_free);
  if (!key) throw std::runtime_error("OpenSSL key generation failed");
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    throw std::runtime_error("PEM encoding failed");
  }
  char* data = nullptr;
  // The data pointer refers to the BIO's own buffer and is valid only until the BIO is freed, so
  // it is copied into a string straight away.
  long size = BIO_get_mem_data(bio.get(), &data);
  auto signer = parsePrivateKey(std::string(data, size_t(size)));
  if (!signer) throw std::runtime_error(signer.error().message());
  return *signer;
}

}  // namespace

const std::vector<TestKey>& agentTestKeys() {
  // A function-local static, built once on first use. If generation throws, the static is left
  // unbuilt and the next call tries again. Ed25519 comes from the library's own generator; the
  // other keys come from OpenSSL.
  static const std::vector<TestKey> keys = [] {
    auto ed25519 = generateEd25519();
    if (!ed25519) throw std::runtime_error(ed25519.error().message());
    return std::vector<TestKey>{
        {"ed25519", *ed25519},
        {"rsa", fromOpenssl(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(2048)))},
        {"ecdsa256", fromOpenssl(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"))},
        {"ecdsa384", fromOpenssl(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384"))},
        {"ecdsa521", fromOpenssl(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-521"))},
    };
  }();
  return keys;
}

}  // namespace talvex::ssh::testing
