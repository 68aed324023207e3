// Signing with OpenSSL keys in the SSH signature encodings (RFC 8709, RFC 8332, RFC 5656,
// RFC 4253 section 6.6), and the checks a private key passes before it becomes a Signer.
#include "ssh/keys/openssl_signer.h"

#include <algorithm>
#include <utility>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/objects.h>

#include "ssh/keys/signature_codec.h"

namespace talvex::ssh::detail {

namespace {

base::Result<KeyKind> kindOf(const EVP_PKEY* key) {
  if (EVP_PKEY_is_a(key, "ED25519")) return KeyKind::Ed25519;
  if (EVP_PKEY_is_a(key, "RSA")) return KeyKind::Rsa;
  if (EVP_PKEY_is_a(key, "EC")) return KeyKind::Ecdsa;
  if (EVP_PKEY_is_a(key, "DSA")) return KeyKind::Dsa;
  const char* name = EVP_PKEY_get0_type_name(key);
  return base::failf("ssh: unsupported private key type {:?}", name != nullptr ? name : "unknown");
}

base::Result<const EcdsaCurve*> curveOf(const EVP_PKEY* key) {
  char name[64] = {};
  size_t length = 0;
  if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof(name), &length) != 1) {
    ossl::clearErrors();
    return base::fail("ssh: unsupported ECDSA key: not on a named curve");
  }
  int nid = OBJ_sn2nid(name);
  if (nid == NID_undef) nid = EC_curve_nist2nid(name);
  const EcdsaCurve* curve = ecdsaCurveByNid(nid);
  if (curve == nullptr) return base::failf("ssh: unsupported ECDSA curve {:?}", name);
  return curve;
}

// The public-key blob of `key`, built from its parameters.
base::Result<Bytes> publicBlob(EVP_PKEY* key, KeyKind kind, const EcdsaCurve* curve) {
  Writer out;
  switch (kind) {
    case KeyKind::Ed25519: {
      uint8_t raw[32];
      size_t length = sizeof(raw);
      if (EVP_PKEY_get_raw_public_key(key, raw, &length) != 1 || length != sizeof(raw)) {
        return std::unexpected(ossl::error("Ed25519 public key"));
      }
      out.string(kEd25519).string(ByteView(raw, length));
      return out.take();
    }
    case KeyKind::Rsa: {
      auto n = ossl::bnParam(key, OSSL_PKEY_PARAM_RSA_N);
      auto e = ossl::bnParam(key, OSSL_PKEY_PARAM_RSA_E);
      if (!n || !e) return std::unexpected(!n ? n.error() : e.error());
      out.string(kRsa);
      ossl::writeMpint(out, e->get());
      ossl::writeMpint(out, n->get());
      return out.take();
    }
    case KeyKind::Ecdsa: {
      // SSH carries the uncompressed point whatever form the key was stored in.
      if (EVP_PKEY_set_utf8_string_param(key, OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT,
                                         OSSL_PKEY_EC_POINT_CONVERSION_FORMAT_UNCOMPRESSED) != 1) {
        return std::unexpected(ossl::error("ECDSA public key"));
      }
      uint8_t point[1 + 2 * 66];
      size_t length = 0;
      if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof(point), &length) != 1) {
        return std::unexpected(ossl::error("ECDSA public key"));
      }
      out.string(curve->keyType).string(curve->curveId).string(ByteView(point, length));
      return out.take();
    }
    case KeyKind::Dsa: {
      out.string(kDss);
      for (const char* name :
           {OSSL_PKEY_PARAM_FFC_P, OSSL_PKEY_PARAM_FFC_Q, OSSL_PKEY_PARAM_FFC_G, OSSL_PKEY_PARAM_PUB_KEY}) {
        auto value = ossl::bnParam(key, name);
        if (!value) return std::unexpected(value.error());
        ossl::writeMpint(out, value->get());
      }
      return out.take();
    }
  }
  return base::fail("ssh: unsupported private key type");
}

// With its CRT parameters present OpenSSL signs without ever using the private exponent d, so a
// corrupt d passes the probe signature in create(); yet OpenSSH's format stores d and no CRT
// exponents, and the key written there and read back could not sign. So d must agree with them:
// dP = d mod (p-1) and dQ = d mod (q-1). A key without CRT parameters is signed with d itself, which
// the probe does check.
base::Result<void> checkRsaExponents(const EVP_PKEY* key) {
  auto p = ossl::bnParam(key, OSSL_PKEY_PARAM_RSA_FACTOR1);
  auto q = ossl::bnParam(key, OSSL_PKEY_PARAM_RSA_FACTOR2);
  auto dp = ossl::bnParam(key, OSSL_PKEY_PARAM_RSA_EXPONENT1);
  auto dq = ossl::bnParam(key, OSSL_PKEY_PARAM_RSA_EXPONENT2);
  if (!p || !q || !dp || !dq) {
    ossl::clearErrors();
    return {};
  }
  auto d = ossl::bnParam(key, OSSL_PKEY_PARAM_RSA_D);
  if (!d) return std::unexpected(d.error());
  ossl::BnCtxPtr ctx(BN_CTX_new());
  ossl::BnPtr primeMinusOne(BN_new());
  ossl::BnPtr remainder(BN_new());
  if (!ctx || !primeMinusOne || !remainder) return std::unexpected(ossl::error("RSA key"));
  for (auto [prime, exponent] : {std::pair{p->get(), dp->get()}, std::pair{q->get(), dq->get()}}) {
    if (BN_sub(primeMinusOne.get(), prime, BN_value_one()) != 1 ||
        BN_mod(remainder.get(), d->get(), primeMinusOne.get(), ctx.get()) != 1 ||
        BN_cmp(remainder.get(), exponent) != 0) {
      ossl::clearErrors();
      return base::fail("ssh: invalid RSA private key: its exponents do not agree");
    }
  }
  return {};
}

const char* rsaDigest(std::string_view algorithm) {
  if (algorithm == kRsaSha512) return "SHA512";
  if (algorithm == kRsaSha256) return "SHA256";
  return "SHA1";
}

}  // namespace

base::Result<std::shared_ptr<const OpensslSigner>> OpensslSigner::create(ossl::PkeyPtr key) {
  if (!key) return base::fail("ssh: no private key");
  auto kind = kindOf(key.get());
  if (!kind) return std::unexpected(kind.error());
  const EcdsaCurve* curve = nullptr;
  if (*kind == KeyKind::Ecdsa) {
    auto found = curveOf(key.get());
    if (!found) return std::unexpected(found.error());
    curve = *found;
  }
  if (*kind == KeyKind::Rsa) {
    if (auto agree = checkRsaExponents(key.get()); !agree) return std::unexpected(agree.error());
  }
  auto blob = publicBlob(key.get(), *kind, curve);
  if (!blob) return std::unexpected(blob.error());
  // The public half passes every check a peer's key would (sizes, exponent, point on the curve).
  auto publicKey = parsePublicKey(*blob);
  if (!publicKey) return std::unexpected(publicKey.error());
  auto signer = std::make_shared<const OpensslSigner>(std::move(key), *kind, curve, std::move(*publicKey));

  // A key whose halves do not belong together (a corrupt file, a tampered parameter) would make
  // signatures no peer accepts, or leak the private key through a faulty one; prove them first.
  const ByteView probe = asBytes("talvex private key consistency check");
  auto signature = signer->sign(probe, signer->algorithms().front());
  if (!signature) return std::unexpected(signature.error());
  if (!signer->publicKey()->verify(probe, *signature)) {
    return base::fail("ssh: private key does not match its public key");
  }
  return signer;
}

std::vector<std::string> OpensslSigner::algorithms() const {
  switch (kind_) {
    case KeyKind::Ed25519:
      return {std::string(kEd25519)};
    case KeyKind::Rsa:
      return {std::string(kRsaSha512), std::string(kRsaSha256), std::string(kRsa)};
    case KeyKind::Ecdsa:
      return {std::string(curve_->keyType)};
    case KeyKind::Dsa:
      return {std::string(kDss)};
  }
  return {};
}

base::Result<Bytes> OpensslSigner::sign(ByteView data, std::string_view algorithm) const {
  auto allowed = algorithms();
  if (std::find(allowed.begin(), allowed.end(), algorithm) == allowed.end()) {
    return base::failf("ssh: a {} key cannot make {:?} signatures", publicKey_->type(), algorithm);
  }
  Writer out;
  out.string(algorithm);
  switch (kind_) {
    case KeyKind::Ed25519: {
      auto signature = ossl::signMessage(key_.get(), nullptr, data);
      if (!signature) return std::unexpected(signature.error());
      out.string(*signature);
      break;
    }
    case KeyKind::Rsa: {
      auto signature = ossl::signMessage(key_.get(), rsaDigest(algorithm), data);
      if (!signature) return std::unexpected(signature.error());
      out.string(*signature);
      break;
    }
    case KeyKind::Ecdsa: {
      auto der = ossl::signMessage(key_.get(), curve_->digest, data);
      auto signature = der ? ecdsaSignatureFromDer(*der) : der;
      if (!signature) return std::unexpected(signature.error());
      out.string(*signature);
      break;
    }
    case KeyKind::Dsa: {
      auto der = ossl::signMessage(key_.get(), "SHA1", data);
      auto signature = der ? dsaSignatureFromDer(*der) : der;
      if (!signature) return std::unexpected(signature.error());
      out.string(*signature);
      break;
    }
  }
  return out.take();
}

}  // namespace talvex::ssh::detail
