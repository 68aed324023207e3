// The libcrypto calls shared by every key type; see ossl.h.
#include "ssh/keys/ossl.h"

#include <algorithm>
#include <climits>
#include <string>

#include <openssl/core_names.h>
#include <openssl/err.h>

namespace talvex::ssh::ossl {

// Builds the message from the last queued OpenSSL entry, then empties the whole queue, so older
// entries from the same failure cannot surface in a later, unrelated message.
base::Error error(std::string_view what) {
  std::string message = "ssh: ";
  message += what;
  // The last entry is the most specific one OpenSSL queued for this failure.
  unsigned long code = ERR_peek_last_error();
  if (code != 0) {
    const char* reason = ERR_reason_error_string(code);
    message += ": ";
    // ERR_reason_error_string returns null for codes with no registered text; the generic phrase
    // keeps the "ssh: what: reason" shape either way.
    message += reason != nullptr ? reason : "openssl error";
  }
  ERR_clear_error();
  return base::Error(std::move(message));
}

void clearErrors() { ERR_clear_error(); }

base::Result<BnPtr> bignum(ByteView magnitude, bool secret) {
  // BN_bin2bn takes an int length, so a larger view would be cut short by the cast; rejecting it
  // first keeps the conversion exact.
  if (magnitude.size() > INT_MAX) return base::fail("ssh: number too large");
  BnPtr value(secret ? BN_secure_new() : BN_new());
  if (!value || BN_bin2bn(magnitude.data(), int(magnitude.size()), value.get()) == nullptr) {
    return std::unexpected(error("big number"));
  }
  return value;
}

// BN_num_bytes gives the minimal length and BN_bn2bin writes exactly that many bytes, so zero
// comes out empty and no leading zero bytes appear. The result is a SecretBytes because the number
// may be private.
SecretBytes magnitude(const BIGNUM* value) {
  SecretBytes out(size_t(BN_num_bytes(value)));
  BN_bn2bin(value, out.data());
  return out;
}

// The temporary magnitude is wiped when it is destroyed, right after the write returns.
void writeMpint(Writer& out, const BIGNUM* value) { out.mpintUnsigned(magnitude(value).view()); }

// The builder stays owned by the caller. Setup failures report "key parameters"; OpenSSL rejecting
// the values themselves reports "invalid key parameters".
base::Result<PkeyPtr> keyFromParams(const char* keyType, int selection, OSSL_PARAM_BLD* builder) {
  ParamPtr params(OSSL_PARAM_BLD_to_param(builder));
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, keyType, nullptr));
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) return std::unexpected(error("key parameters"));
  EVP_PKEY* raw = nullptr;
  // On success EVP_PKEY_fromdata allocates the key into `raw`, which is wrapped at once so it is
  // freed on every later path.
  if (EVP_PKEY_fromdata(ctx.get(), &raw, selection, params.get()) != 1) {
    return std::unexpected(error("invalid key parameters"));
  }
  return PkeyPtr(raw);
}

base::Result<BnPtr> bnParam(const EVP_PKEY* key, const char* name) {
  BIGNUM* raw = nullptr;
  // With `raw` null, EVP_PKEY_get_bn_param allocates a new BIGNUM, so the caller owns the returned
  // number and BnPtr wipes it when freed.
  if (EVP_PKEY_get_bn_param(key, name, &raw) != 1) return std::unexpected(error(std::string("key has no ") + name));
  return BnPtr(raw);
}

base::Result<void> checkPublic(EVP_PKEY* key) {
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  if (!ctx || EVP_PKEY_public_check(ctx.get()) != 1) return std::unexpected(error("invalid public key"));
  return {};
}

Bytes sha256(ByteView data) {
  // Sized for SHA-256's 32-byte output; `length` is not consulted afterwards.
  Bytes digest(32);
  unsigned int length = 0;
  // SHA-256 of memory cannot fail short of allocation failure inside OpenSSL, which it reports by
  // returning 0; an all-zero digest then fails every comparison it is used in.
  if (EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) {
    clearErrors();
    std::fill(digest.begin(), digest.end(), 0);
  }
  return digest;
}

base::Result<Bytes> signMessage(EVP_PKEY* key, const char* digest, ByteView data) {
  MdCtxPtr ctx(EVP_MD_CTX_new());
  size_t length = 0;
  // This first EVP_DigestSign, with a null buffer, only reports an upper bound on the signature
  // size.
  if (!ctx || EVP_DigestSignInit_ex(ctx.get(), nullptr, digest, nullptr, nullptr, key, nullptr) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &length, data.data(), data.size()) != 1) {
    return std::unexpected(error("signing"));
  }
  Bytes signature(length);
  if (EVP_DigestSign(ctx.get(), signature.data(), &length, data.data(), data.size()) != 1) {
    return std::unexpected(error("signing"));
  }
  // The real signature can be shorter than the bound, since DER-encoded (EC)DSA signatures vary in
  // length, so the buffer is trimmed to what was written.
  signature.resize(length);
  return signature;
}

base::Result<void> verifyMessage(EVP_PKEY* key, const char* digest, ByteView data, ByteView signature) {
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit_ex(ctx.get(), nullptr, digest, nullptr, nullptr, key, nullptr) != 1) {
    return std::unexpected(error("verifying"));
  }
  // Any result but 1 (0 for a wrong signature, negative for other errors) is reported as a failed
  // verification, with the queue dropped so the message stays in our own words.
  if (EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), data.data(), data.size()) != 1) {
    clearErrors();
    return base::fail("ssh: signature verification failed");
  }
  return {};
}

}  // namespace talvex::ssh::ossl
