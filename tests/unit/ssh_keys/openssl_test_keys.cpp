// Keys made with OpenSSL for the unit tests; see openssl_test_keys.h.
#include "openssl_test_keys.h"

#include <map>
#include <memory>
#include <stdexcept>

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/dsa.h>
#include <openssl/encoder.h>

namespace talvex::ssh::testkeys {

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

EVP_PKEY* must(EVP_PKEY* key, const char* what) {
  if (key == nullptr) throw std::runtime_error(std::string("OpenSSL could not make ") + what);
  return key;
}

EVP_PKEY* makeDsa() {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> paramCtx(
      EVP_PKEY_CTX_new_from_name(nullptr, "DSA", nullptr), EVP_PKEY_CTX_free);
  EVP_PKEY* params = nullptr;
  if (!paramCtx || EVP_PKEY_paramgen_init(paramCtx.get()) != 1 ||
      EVP_PKEY_CTX_set_dsa_paramgen_bits(paramCtx.get(), 1024) != 1 ||
      EVP_PKEY_CTX_set_dsa_paramgen_q_bits(paramCtx.get(), 160) != 1 ||
      EVP_PKEY_paramgen(paramCtx.get(), &params) != 1) {
    return nullptr;
  }
  Pkey owned(params);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> keyCtx(
      EVP_PKEY_CTX_new_from_pkey(nullptr, params, nullptr), EVP_PKEY_CTX_free);
  EVP_PKEY* key = nullptr;
  if (!keyCtx || EVP_PKEY_keygen_init(keyCtx.get()) != 1 || EVP_PKEY_keygen(keyCtx.get(), &key) != 1) return nullptr;
  return key;
}

EVP_PKEY* make(Kind kind) {
  switch (kind) {
    case Kind::Ed25519:
      return must(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), "Ed25519");
    case Kind::Rsa:
      return must(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(2048)), "RSA");
    case Kind::EcdsaP256:
      return must(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), "P-256");
    case Kind::EcdsaP384:
      return must(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384"), "P-384");
    case Kind::EcdsaP521:
      return must(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-521"), "P-521");
    case Kind::Dsa:
      return must(makeDsa(), "DSA");
  }
  return nullptr;
}

}  // namespace

std::string_view kindName(Kind kind) {
  switch (kind) {
    case Kind::Ed25519:
      return "Ed25519";
    case Kind::Rsa:
      return "RSA";
    case Kind::EcdsaP256:
      return "P256";
    case Kind::EcdsaP384:
      return "P384";
    case Kind::EcdsaP521:
      return "P521";
    case Kind::Dsa:
      return "DSA";
  }
  return "?";
}

std::string_view sshType(Kind kind) {
  switch (kind) {
    case Kind::Ed25519:
      return "ssh-ed25519";
    case Kind::Rsa:
      return "ssh-rsa";
    case Kind::EcdsaP256:
      return "ecdsa-sha2-nistp256";
    case Kind::EcdsaP384:
      return "ecdsa-sha2-nistp384";
    case Kind::EcdsaP521:
      return "ecdsa-sha2-nistp521";
    case Kind::Dsa:
      return "ssh-dss";
  }
  return "?";
}

EVP_PKEY* key(Kind kind) {
  static std::map<Kind, Pkey> keys;
  auto found = keys.find(kind);
  if (found == keys.end()) found = keys.emplace(kind, Pkey(make(kind))).first;
  return found->second.get();
}

std::string pem(EVP_PKEY* key, const char* structure, const char* passphrase) {
  std::unique_ptr<OSSL_ENCODER_CTX, decltype(&OSSL_ENCODER_CTX_free)> ctx(
      OSSL_ENCODER_CTX_new_for_pkey(key, EVP_PKEY_KEYPAIR, "PEM", structure, nullptr), OSSL_ENCODER_CTX_free);
  if (!ctx) throw std::runtime_error("no PEM encoder");
  if (passphrase != nullptr) {
    if (OSSL_ENCODER_CTX_set_cipher(ctx.get(), "AES-256-CBC", nullptr) != 1 ||
        OSSL_ENCODER_CTX_set_passphrase(ctx.get(), reinterpret_cast<const unsigned char*>(passphrase),
                                        std::string_view(passphrase).size()) != 1) {
      throw std::runtime_error("cannot set up PEM encryption");
    }
  }
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (OSSL_ENCODER_to_bio(ctx.get(), bio.get()) != 1) throw std::runtime_error("PEM encoding failed");
  char* data = nullptr;
  long length = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, size_t(length));
}

std::string rsaPem(int bits) {
  Pkey key(must(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(bits)), "RSA"));
  return pem(key.get(), "type-specific");
}

std::string ecPem(const char* curve) {
  Pkey key(must(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve), curve));
  return pem(key.get(), "type-specific");
}

Bytes fromHex(std::string_view hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(uint8_t(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

}  // namespace talvex::ssh::testkeys
