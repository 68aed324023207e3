// Test helper: private keys made directly with OpenSSL (not through the code under test) in every
// kind SSH uses, and their PEM texts in the forms other tools write, so the unit tests can cover
// every key type without running ssh-keygen. Keys are made once per test binary; RSA and DSA
// generation is slow enough to matter.
#pragma once

#include <string>
#include <string_view>

#include <openssl/evp.h>

#include "ssh/wire/bytes.h"

namespace talvex::ssh::testkeys {

enum class Kind { Ed25519, Rsa, EcdsaP256, EcdsaP384, EcdsaP521, Dsa };
inline constexpr Kind kAllKinds[] = {Kind::Ed25519,   Kind::Rsa,       Kind::EcdsaP256,
                                     Kind::EcdsaP384, Kind::EcdsaP521, Kind::Dsa};

std::string_view kindName(Kind kind);
// The SSH type name of keys of this kind ("ssh-ed25519", ...).
std::string_view sshType(Kind kind);

// The one key of this kind made for this test binary (owned by the helper).
EVP_PKEY* key(Kind kind);

// PEM text of a key. `structure` is OpenSSL's output structure: "PrivateKeyInfo" for PKCS#8,
// "type-specific" for PKCS#1 / SEC 1 / OpenSSL's DSA form. With a passphrase the key is encrypted
// (AES-256-CBC).
std::string pem(EVP_PKEY* key, const char* structure, const char* passphrase = nullptr);

// A fresh RSA key of `bits` bits, as PKCS#1 PEM.
std::string rsaPem(int bits);
// A fresh EC key on `curve` (OpenSSL's name), as SEC 1 PEM.
std::string ecPem(const char* curve);

Bytes fromHex(std::string_view hex);

}  // namespace talvex::ssh::testkeys
