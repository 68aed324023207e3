// Constructors of the three families of key-exchange methods; key_exchange.cpp maps method names
// onto them. Private to the kex folder.
#pragma once

#include <memory>
#include <string>

#include <openssl/evp.h>

#include "ssh/kex/key_exchange.h"

namespace talvex::ssh::kex_detail {

// curve25519-sha256 and its pre-RFC name (RFC 8731).
std::unique_ptr<KeyExchange> makeX25519Exchange(std::string name);

// ecdh-sha2-<curve> (RFC 5656). `curve` is OpenSSL's group name ("P-256"), `fieldBytes` the size of
// one coordinate.
std::unique_ptr<KeyExchange> makeEcdhExchange(std::string name, std::string curve, size_t fieldBytes,
                                              const EVP_MD* hash);

// diffie-hellman-group<N>-<hash> over a fixed RFC 3526 group (RFC 4253 section 8, RFC 8268). `group`
// is OpenSSL's group name ("modp_2048"); `exponentBits` the size of our private exponent.
std::unique_ptr<KeyExchange> makeDhExchange(std::string name, std::string group, int exponentBits,
                                            const EVP_MD* hash);

}  // namespace talvex::ssh::kex_detail
