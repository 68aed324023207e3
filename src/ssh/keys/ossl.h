// Private to src/ssh/keys: owners for the OpenSSL objects this folder creates, and the few calls
// into libcrypto that every key type shares (building a key from parameters, one-shot digests,
// signing and verifying through EVP, big numbers to and from wire bytes). Keeping them here means
// each key type's file only says what is particular to it, and every OpenSSL failure becomes a
// base::Error the same way, with OpenSSL's thread-local error queue drained so that a stale entry
// never surfaces in an unrelated later message.
#pragma once

#include <memory>
#include <string_view>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/decoder.h>
#include <openssl/dsa.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include "base/error.h"
#include "ssh/keys/secret_bytes.h"
#include "ssh/wire/bytes.h"
#include "ssh/wire/writer.h"

namespace talvex::ssh::ossl {

template <auto Free>
struct Deleter {
  template <typename T>
  void operator()(T* object) const {
    Free(object);
  }
};

using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX_free>>;
// Every big number we own may hold a private value, so all are wiped when freed.
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BN_clear_free>>;
using BnCtxPtr = std::unique_ptr<BN_CTX, Deleter<BN_CTX_free>>;
using ParamBldPtr = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD_free>>;
using ParamPtr = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM_free>>;
using DecoderCtxPtr = std::unique_ptr<OSSL_DECODER_CTX, Deleter<OSSL_DECODER_CTX_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free_all>>;
using EcdsaSigPtr = std::unique_ptr<ECDSA_SIG, Deleter<ECDSA_SIG_free>>;
using DsaSigPtr = std::unique_ptr<DSA_SIG, Deleter<DSA_SIG_free>>;

// "ssh: <what>: <OpenSSL's reason>" (or just "ssh: <what>" when OpenSSL queued nothing); drains
// the error queue.
base::Error error(std::string_view what);
// Drops whatever OpenSSL queued, for failures whose reason we report in our own words.
void clearErrors();

// A big number from an unsigned big-endian magnitude. Private values go to OpenSSL's secure heap
// when one is configured, and are wiped when freed either way.
base::Result<BnPtr> bignum(ByteView magnitude, bool secret = false);
// The minimal big-endian magnitude of a big number, zero as no bytes.
SecretBytes magnitude(const BIGNUM* value);
// Appends `value` as an mpint.
void writeMpint(Writer& out, const BIGNUM* value);

// A key of `keyType` ("RSA", "EC", "DSA", ...) from the parameters in `builder`; `selection` is
// EVP_PKEY_PUBLIC_KEY or EVP_PKEY_KEYPAIR.
base::Result<PkeyPtr> keyFromParams(const char* keyType, int selection, OSSL_PARAM_BLD* builder);
// A big-number parameter of a key, e.g. OSSL_PKEY_PARAM_RSA_N.
base::Result<BnPtr> bnParam(const EVP_PKEY* key, const char* name);
// OpenSSL's full check of a public key (point on the curve and in the right subgroup, DSA's y in
// range and of order q).
base::Result<void> checkPublic(EVP_PKEY* key);

// SHA-256 of `data`.
Bytes sha256(ByteView data);

// One signature over `data` with the digest named `digest` ("SHA256", ...; null for Ed25519, which
// hashes internally). Returns what EVP produces: raw for Ed25519 and RSA, DER for (EC)DSA.
base::Result<Bytes> signMessage(EVP_PKEY* key, const char* digest, ByteView data);
// Whether `signature` is valid for `data` under `key`; a bad signature is an error saying so.
base::Result<void> verifyMessage(EVP_PKEY* key, const char* digest, ByteView data, ByteView signature);

}  // namespace talvex::ssh::ossl
