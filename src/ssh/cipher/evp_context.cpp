// OpenSSL context construction and the per-packet cipher calls shared by the packet suites.
#include "ssh/cipher/evp_context.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <openssl/core_names.h>
#include <openssl/err.h>

namespace talvex::ssh::cipher_detail {
namespace {

// ERR_get_error takes the earliest queued error. The rest of the thread's queue is then cleared so
// stale entries cannot appear in the next failure's text. A code of 0 means nothing was queued.
// Longer reason texts are cut to fit the 256-byte buffer.
std::string opensslReason() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown OpenSSL error";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

}  // namespace

// The key length must equal the cipher's own exactly; for example, a 16-byte key given to a cipher
// that reports 32 fails here. An empty IV is passed as null, which leaves it to be set per packet
// through restartCipher. The fetched EVP_CIPHER is freed when this function returns.
base::Result<CipherCtx> newCipherCtx(const char* name, std::span<const uint8_t> key, std::span<const uint8_t> iv,
                                     bool encrypt) {
  std::unique_ptr<EVP_CIPHER, decltype(&EVP_CIPHER_free)> cipher(EVP_CIPHER_fetch(nullptr, name, nullptr),
                                                                 &EVP_CIPHER_free);
  if (!cipher) return base::failf("ssh: cipher {} unavailable: {}", name, opensslReason());
  if (static_cast<size_t>(EVP_CIPHER_get_key_length(cipher.get())) != key.size()) {
    return base::failf("ssh: cipher {} needs a {}-byte key, got {}", name, EVP_CIPHER_get_key_length(cipher.get()),
                       key.size());
  }
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return base::fail("ssh: out of memory for a cipher context");
  if (EVP_CipherInit_ex(ctx.get(), cipher.get(), nullptr, key.data(), iv.empty() ? nullptr : iv.data(),
                        encrypt ? 1 : 0) != 1) {
    return base::failf("ssh: keying {}: {}", name, opensslReason());
  }
  return ctx;
}

// The digest is chosen by name through the parameter list, and the key is installed once here.
// Later per-packet EVP_MAC_init calls pass a null key to reuse it.
base::Result<MacCtx> newHmacCtx(const char* digest, std::span<const uint8_t> key) {
  std::unique_ptr<EVP_MAC, decltype(&EVP_MAC_free)> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr), &EVP_MAC_free);
  if (!mac) return base::failf("ssh: HMAC unavailable: {}", opensslReason());
  MacCtx ctx(EVP_MAC_CTX_new(mac.get()));
  if (!ctx) return base::fail("ssh: out of memory for a MAC context");
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(digest), 0),
      OSSL_PARAM_construct_end(),
  };
  if (EVP_MAC_init(ctx.get(), key.data(), key.size(), params) != 1) {
    return base::failf("ssh: keying HMAC-{}: {}", digest, opensslReason());
  }
  return ctx;
}

// Left unkeyed on purpose: Poly1305 takes a new one-time key per packet in the caller's
// EVP_MAC_init.
base::Result<MacCtx> newPoly1305Ctx() {
  std::unique_ptr<EVP_MAC, decltype(&EVP_MAC_free)> mac(EVP_MAC_fetch(nullptr, "POLY1305", nullptr), &EVP_MAC_free);
  if (!mac) return base::failf("ssh: Poly1305 unavailable: {}", opensslReason());
  MacCtx ctx(EVP_MAC_CTX_new(mac.get()));
  if (!ctx) return base::fail("ssh: out of memory for a MAC context");
  return ctx;
}

// A null cipher and key keep those already installed, and -1 keeps the direction. Only the IV
// changes, which restarts the key stream or counter.
void restartCipher(EVP_CIPHER_CTX* ctx, const uint8_t* iv) {
  if (EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, iv, -1) != 1) cryptoFailure("setting the IV");
}

void cipherInto(EVP_CIPHER_CTX* ctx, std::span<const uint8_t> in, uint8_t* out) {
  // Packets are bounded far below INT_MAX by the transport; the loop only keeps the int API honest.
  size_t done = 0;
  // Empty input runs no iterations. Each chunk must come back the same size as it went in, as
  // these stream modes require; any shortfall aborts.
  while (done < in.size()) {
    int chunk = static_cast<int>(std::min<size_t>(in.size() - done, INT_MAX / 2));
    int written = 0;
    if (EVP_CipherUpdate(ctx, out + done, &written, in.data() + done, chunk) != 1 || written != chunk) {
      cryptoFailure("encrypting a packet");
    }
    done += static_cast<size_t>(chunk);
  }
}

void cipherInPlace(EVP_CIPHER_CTX* ctx, std::span<uint8_t> data) { cipherInto(ctx, data, data.data()); }

// Never returns: it logs the queued OpenSSL reason to stderr and aborts the process. That is why
// the per-packet helpers can be void and their callers need no error path.
void cryptoFailure(const char* what) {
  std::fprintf(stderr, "talvex: fatal: OpenSSL failed %s: %s\n", what, opensslReason().c_str());
  std::abort();
}

}  // namespace talvex::ssh::cipher_detail
