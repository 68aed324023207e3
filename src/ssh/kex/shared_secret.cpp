// Derivation of the shared value through EVP_PKEY_derive and its mpint encoding.
#include "ssh/kex/shared_secret.h"

#include <algorithm>

#include "ssh/kex/openssl_util.h"

namespace talvex::ssh::kex_detail {

base::Result<SecretBytes> deriveShared(EVP_PKEY* ours, EVP_PKEY* peer, std::string_view method) {
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, ours, nullptr));
  // No validation by OpenSSL here: each method has checked the peer's value as its RFC asks before
  // calling. OpenSSL's full check would repeat the ECDH point check, and for finite-field DH it
  // proves subgroup membership with a full-size exponentiation (several times the cost of the
  // exchange) that the safe-prime groups do not need beyond 1 < f < p-1.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 || EVP_PKEY_derive_set_peer_ex(ctx.get(), peer, 0) <= 0) {
    return std::unexpected(opensslError(fmt::format("{}: peer public value refused", method)));
  }
  size_t length = 0;
  if (EVP_PKEY_derive(ctx.get(), nullptr, &length) <= 0) {
    return std::unexpected(opensslError(fmt::format("{}: sizing the shared secret", method)));
  }
  SecretBytes shared(length);
  if (EVP_PKEY_derive(ctx.get(), shared.data(), &length) <= 0) {
    return std::unexpected(opensslError(fmt::format("{}: deriving the shared secret", method)));
  }
  shared.resize(length);
  return shared;
}

SecretBytes encodeSharedSecret(ByteView magnitude) {
  size_t skip = 0;
  while (skip < magnitude.size() && magnitude[skip] == 0) ++skip;
  ByteView digits = magnitude.subspan(skip);
  size_t pad = !digits.empty() && (digits[0] & 0x80) != 0 ? 1 : 0;
  size_t length = digits.size() + pad;
  SecretBytes out(4 + length);
  uint8_t* p = out.data();
  p[0] = uint8_t(length >> 24);
  p[1] = uint8_t(length >> 16);
  p[2] = uint8_t(length >> 8);
  p[3] = uint8_t(length);
  if (pad) p[4] = 0;
  std::copy(digits.begin(), digits.end(), p + 4 + pad);
  return out;
}

}  // namespace talvex::ssh::kex_detail
