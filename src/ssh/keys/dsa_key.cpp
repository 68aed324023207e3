// DSA public keys ("ssh-dss", RFC 4253 section 6.6): 1024-bit p, 160-bit q, SHA-1 signatures of 40
// bytes. Kept so that old keys placed by an operator still work; we never make new ones.
#include <openssl/core_names.h>

#include "ssh/keys/field_reader.h"
#include "ssh/keys/key_types.h"
#include "ssh/keys/signature_codec.h"

namespace talvex::ssh::detail {

namespace {

// The only size ssh-dss signatures can carry (q) and the only one OpenSSH makes (p).
constexpr int kPrimeBits = 1024;
constexpr int kSubgroupBits = 160;

class DsaKey final : public KeyBase {
 public:
  DsaKey(ByteView fields, ossl::PkeyPtr key) : KeyBase(kDss, fields, std::move(key)) {}

  base::Result<void> verify(ByteView data, ByteView signatureBlob) const override {
    auto parts = parseSignature(signatureBlob, false);
    if (!parts) return std::unexpected(parts.error());
    if (auto fits = expectAlgorithm(parts->algorithm, kDss); !fits) return fits;
    auto der = dsaSignatureToDer(parts->signature);
    if (!der) return std::unexpected(der.error());
    return ossl::verifyMessage(pkey(), "SHA1", data, *der);
  }
};

}  // namespace

base::Result<PublicKeyPtr> parseDsaFields(Reader& in) {
  const ByteView start = in.rest();
  FieldReader fields(in);
  ByteView values[4];  // p, q, g, y
  for (auto& value : values) value = fields.mpint();
  if (auto ok = fields.check("DSA key"); !ok) return std::unexpected(ok.error());

  ossl::BnPtr numbers[4];
  for (size_t i = 0; i < 4; ++i) {
    // Nothing longer than p is valid; refusing early keeps a hostile number out of OpenSSL.
    if (withoutLeadingZeros(values[i]).size() > size_t(kPrimeBits / 8))
      return base::fail("ssh: invalid DSA key: number too large");
    auto number = ossl::bignum(values[i]);
    if (!number) return std::unexpected(number.error());
    numbers[i] = std::move(*number);
  }
  if (BN_num_bits(numbers[0].get()) != kPrimeBits || BN_num_bits(numbers[1].get()) != kSubgroupBits) {
    return base::failf("ssh: unsupported DSA key: p must have {} bits and q {}", kPrimeBits, kSubgroupBits);
  }

  ossl::ParamBldPtr builder(OSSL_PARAM_BLD_new());
  const char* names[4] = {OSSL_PKEY_PARAM_FFC_P, OSSL_PKEY_PARAM_FFC_Q, OSSL_PKEY_PARAM_FFC_G, OSSL_PKEY_PARAM_PUB_KEY};
  bool built = builder != nullptr;
  for (size_t i = 0; built && i < 4; ++i)
    built = OSSL_PARAM_BLD_push_BN(builder.get(), names[i], numbers[i].get()) == 1;
  if (!built) return std::unexpected(ossl::error("DSA key parameters"));
  auto key = ossl::keyFromParams("DSA", EVP_PKEY_PUBLIC_KEY, builder.get());
  if (!key) return std::unexpected(key.error());
  if (auto valid = ossl::checkPublic(key->get()); !valid) return std::unexpected(valid.error());
  return std::make_shared<DsaKey>(consumedSince(start, in), std::move(*key));
}

}  // namespace talvex::ssh::detail
