// RSA public keys ("ssh-rsa", RFC 4253 section 6.6) and their three signature algorithms: ssh-rsa
// (SHA-1), rsa-sha2-256 and rsa-sha2-512 (RFC 8332), all PKCS#1 v1.5.
#include <openssl/core_names.h>

#include "ssh/keys/field_reader.h"
#include "ssh/keys/key_types.h"

namespace talvex::ssh::detail {

namespace {

// Maps the blob's algorithm name to an EVP digest name, with "ssh-rsa" meaning SHA-1. Any other
// name yields null, which verify turns into an error, so an RSA key never accepts another key
// type's algorithm.
const char* digestFor(std::string_view algorithm) {
  if (algorithm == kRsaSha512) return "SHA512";
  if (algorithm == kRsaSha256) return "SHA256";
  if (algorithm == kRsa) return "SHA1";
  return nullptr;
}

class RsaKey final : public KeyBase {
 public:
  // `modulusBytes` is the modulus length without leading zeros, for example 256 for a 2048-bit
  // key; verify uses it as the full signature width.
  RsaKey(ByteView fields, ossl::PkeyPtr key, size_t modulusBytes)
      : KeyBase(kRsa, fields, std::move(key)), modulusBytes_(modulusBytes) {}

  base::Result<void> verify(ByteView data, ByteView signatureBlob) const override {
    auto parts = parseSignature(signatureBlob, false);
    if (!parts) return std::unexpected(parts.error());
    const char* digest = digestFor(parts->algorithm);
    if (digest == nullptr)
      return base::failf("ssh: signature algorithm {:?} does not fit an RSA key", parts->algorithm);
    ByteView signature = parts->signature;
    // An empty signature, or one wider than the modulus, cannot be valid and is rejected before
    // OpenSSL sees it.
    if (signature.empty() || signature.size() > modulusBytes_) {
      return base::failf("ssh: RSA signature of {} bytes for a {}-byte modulus", signature.size(), modulusBytes_);
    }
    if (signature.size() == modulusBytes_) return ossl::verifyMessage(pkey(), digest, data, signature);
    // Some signers drop leading zero bytes; OpenSSH restores them, OpenSSL wants the full width.
    Bytes padded(modulusBytes_ - signature.size(), 0);
    padded.insert(padded.end(), signature.begin(), signature.end());
    return ossl::verifyMessage(pkey(), digest, data, padded);
  }

 private:
  size_t modulusBytes_;
};

}  // namespace

base::Result<PublicKeyPtr> parseRsaFields(Reader& in) {
  // Marks where the fields begin, so consumedSince can hand RsaKey exactly the bytes read below as
  // its stored fields.
  const ByteView start = in.rest();
  FieldReader fields(in);
  // On the wire the exponent comes before the modulus; stripping the mpint sign padding lets the
  // size checks count magnitude bytes only.
  ByteView exponent = withoutLeadingZeros(fields.mpint());
  ByteView modulus = withoutLeadingZeros(fields.mpint());
  if (auto ok = fields.check("RSA key"); !ok) return std::unexpected(ok.error());

  // An even exponent (zero included) or 1 gives no working key; a huge one only costs us time.
  if (exponent.empty() || (exponent.back() & 1) == 0 || (exponent.size() == 1 && exponent[0] == 1)) {
    return base::fail("ssh: invalid RSA key: the exponent must be odd and greater than 1");
  }
  // The bound counts whole bytes, so a 3-byte exponent counts as 24 bits even when its top bits
  // are zero.
  if (exponent.size() * 8 > size_t(kRsaMaxExponentBits)) {
    return base::failf("ssh: invalid RSA key: exponent over {} bits", kRsaMaxExponentBits);
  }
  // The upper bound is checked on the byte length before conversion; the lower bound needs the
  // exact bit count, which only the big number gives.
  if (modulus.size() > size_t(kRsaMaxBits / 8)) return base::failf("ssh: RSA key over {} bits", kRsaMaxBits);
  auto n = ossl::bignum(modulus);
  auto e = ossl::bignum(exponent);
  if (!n || !e) return std::unexpected(!n ? n.error() : e.error());
  // BN_num_bits is exact: a 256-byte modulus whose top byte is 0x01 counts as 2041 bits.
  const int bits = BN_num_bits(n->get());
  if (bits < kRsaMinBits) return base::failf("ssh: RSA key of {} bits is too small (minimum {})", bits, kRsaMinBits);

  ossl::ParamBldPtr builder(OSSL_PARAM_BLD_new());
  if (!builder || OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_N, n->get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_E, e->get()) != 1) {
    return std::unexpected(ossl::error("RSA key parameters"));
  }
  auto key = ossl::keyFromParams("RSA", EVP_PKEY_PUBLIC_KEY, builder.get());
  if (!key) return std::unexpected(key.error());
  return std::make_shared<RsaKey>(consumedSince(start, in), std::move(*key), modulus.size());
}

}  // namespace talvex::ssh::detail
