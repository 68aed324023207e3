// Generation of the transport tests' host keys.
#include "unit/ssh_transport/test_keys.h"

#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "ssh/keys/private_key.h"

namespace talvex::ssh::testing {

namespace {

// Maps an SSH key type name to an OpenSSL key generation; any other name throws instead of
// returning null.
EVP_PKEY* generate(std::string_view keyType) {
  if (keyType == "ssh-ed25519") return EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (keyType == "ssh-rsa") return EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(2048));
  if (keyType == "ecdsa-sha2-nistp256") return EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (keyType == "ecdsa-sha2-nistp384") return EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384");
  if (keyType == "ecdsa-sha2-nistp521") return EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-521");
  throw std::invalid_argument("no test key of type " + std::string(keyType));
}

SignerPtr make(std::string_view keyType) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(generate(keyType), EVP_PKEY_free);
  // The key is written as unencrypted PEM into a memory BIO and read back through parsePrivateKey,
  // as a server loads a key file.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!key || !bio || PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    throw std::runtime_error("generating a test key failed");
  char* data = nullptr;
  // data points into the BIO's buffer, so parsing must finish while bio is still alive.
  long size = BIO_get_mem_data(bio.get(), &data);
  auto signer = parsePrivateKey(std::string_view(data, size_t(size)));
  if (!signer) throw std::runtime_error("loading a test key: " + signer.error().message());
  return *signer;
}

}  // namespace

SignerPtr testHostKey(std::string_view keyType) {
  static std::mutex mutex;
  // std::less<> lets find take the string_view without building a string.
  static std::map<std::string, SignerPtr, std::less<>> keys;
  std::lock_guard lock(mutex);
  auto it = keys.find(keyType);
  // Generation runs under the lock, so two threads asking for a new type get one key; a throw
  // leaves nothing cached.
  if (it == keys.end()) it = keys.emplace(std::string(keyType), make(keyType)).first;
  return it->second;
}

}  // namespace talvex::ssh::testing
