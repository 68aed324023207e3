// What every key-exchange method does the same way once the group arithmetic is chosen: run
// OpenSSL's derivation between our key and the peer's, and put K into the mpint wire form that the
// exchange hash and key derivation consume. Private to the kex folder.
#pragma once

#include <string_view>

#include <openssl/evp.h>

#include "base/error.h"
#include "ssh/keys/secret_bytes.h"
#include "ssh/wire/bytes.h"

namespace talvex::ssh::kex_detail {

// The raw shared value OpenSSL derives from our private key and the peer's public key (X25519
// output, ECDH x coordinate, or g^xy mod p). The caller has already validated `peer`.
base::Result<SecretBytes> deriveShared(EVP_PKEY* ours, EVP_PKEY* peer, std::string_view method);

// K as an mpint (uint32 length, big-endian magnitude, zero byte before a set top bit) built straight
// into wiped memory, so no copy of K is left in an ordinary buffer.
SecretBytes encodeSharedSecret(ByteView magnitude);

}  // namespace talvex::ssh::kex_detail
