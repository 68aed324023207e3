// The exchange hash H (RFC 4253 section 8, RFC 5656 section 4, RFC 8731) and the derivation of the
// six direction keys from K and H (RFC 4253 section 7.2).
#pragma once

#include <string_view>

#include <openssl/evp.h>

#include "base/error.h"
#include "ssh/keys/secret_bytes.h"
#include "ssh/kex/key_exchange.h"
#include "ssh/wire/bytes.h"

namespace talvex::ssh {

struct ExchangeHashInputs {
  std::string_view clientVersion;  // identification lines without CR LF
  std::string_view serverVersion;
  ByteView clientKexInit;          // the whole KEXINIT payloads, message byte included
  ByteView serverKexInit;
  ByteView hostKeyBlob;            // K_S
  ByteView clientPublic;           // e or Q_C, raw (as returned by start() / readPublic())
  ByteView serverPublic;           // f or Q_S, raw
};

// H = HASH(V_C || V_S || I_C || I_S || K_S || e/Q_C || f/Q_S || K), each field in its wire form
// (strings; e and f as the method's writePublic writes them; K as given). Empty only if OpenSSL
// itself fails (memory exhaustion): the caller must treat an empty H as a failed exchange.
Bytes exchangeHash(const KeyExchange& method, const ExchangeHashInputs& inputs, const SecretBytes& sharedSecret);

// One derived key: HASH(K || H || letter || session_id), extended with HASH(K || H || K1 || ...) until
// `length` bytes are available. `sharedSecret` is K in its mpint wire encoding. Empty (for a
// non-zero `length`) only if OpenSSL itself fails.
SecretBytes deriveKey(const EVP_MD* hash, const SecretBytes& sharedSecret, ByteView exchangeHash, char letter,
                      ByteView sessionId, size_t length);

}  // namespace talvex::ssh
