// Owning handles for the OpenSSL contexts the packet suites keep for their whole life, and the few
// calls on them that every suite makes. A suite keys its contexts once; per packet only IVs, nonces
// and one-time MAC keys change, so these helpers never allocate.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include <openssl/evp.h>

#include "base/error.h"

namespace talvex::ssh::cipher_detail {

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
struct MacCtxFree {
  void operator()(EVP_MAC_CTX* ctx) const { EVP_MAC_CTX_free(ctx); }
};
// Freeing a context makes OpenSSL wipe the key schedule it holds.
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;
using MacCtx = std::unique_ptr<EVP_MAC_CTX, MacCtxFree>;

// A cipher context for the OpenSSL algorithm `name` ("AES-128-CTR", "ChaCha20", ...), keyed with
// `key` and started at `iv` (may be empty when every packet sets its own).
base::Result<CipherCtx> newCipherCtx(const char* name, std::span<const uint8_t> key, std::span<const uint8_t> iv,
                                     bool encrypt);
// An HMAC context over `digest` ("SHA256", ...) keyed once with `key`.
base::Result<MacCtx> newHmacCtx(const char* digest, std::span<const uint8_t> key);
// A Poly1305 context; each packet keys it with its own one-time key.
base::Result<MacCtx> newPoly1305Ctx();

// Restarts `ctx` at `iv`, keeping its key and direction.
void restartCipher(EVP_CIPHER_CTX* ctx, const uint8_t* iv);
// Encrypts or decrypts `data` in place, continuing the context's key stream.
void cipherInPlace(EVP_CIPHER_CTX* ctx, std::span<uint8_t> data);
// Transforms `in` into `out` (same size, may be the same bytes).
void cipherInto(EVP_CIPHER_CTX* ctx, std::span<const uint8_t> in, uint8_t* out);

// A failure of OpenSSL on an already keyed context cannot be caused by the peer or by the data, and
// continuing could put unencrypted bytes on the wire, so it ends the process.
[[noreturn]] void cryptoFailure(const char* what);

}  // namespace talvex::ssh::cipher_detail
