// ECDSA public keys on the NIST curves P-256, P-384 and P-521 (RFC 5656), and the security-key
// form sk-ecdsa-sha2-nistp256@openssh.com (PROTOCOL.u2f), which adds an application string to the
// key and flags and a counter to every signature.
#include <openssl/core_names.h>

#include "ssh/keys/field_reader.h"
#include "ssh/keys/key_types.h"
#include "ssh/keys/signature_codec.h"

namespace talvex::ssh::detail {

namespace {

class EcdsaKey final : public KeyBase {
 public:
  EcdsaKey(std::string_view type, ByteView fields, ossl::PkeyPtr key, const EcdsaCurve& curve, ByteView application,
           bool securityKey)
      : KeyBase(type, fields, std::move(key)),
        curve_(curve),
        application_(application.begin(), application.end()),
        securityKey_(securityKey) {}

  base::Result<void> verify(ByteView data, ByteView signatureBlob) const override {
    auto parts = parseSignature(signatureBlob, securityKey_);
    if (!parts) return std::unexpected(parts.error());
    if (auto fits = expectAlgorithm(parts->algorithm, type()); !fits) return fits;
    auto der = ecdsaSignatureToDer(parts->signature, curve_.fieldBytes);
    if (!der) return std::unexpected(der.error());
    if (!securityKey_) return ossl::verifyMessage(pkey(), curve_.digest, data, *der);
    auto signedData = skMessage(*parts, application_, data);
    if (!signedData) return std::unexpected(signedData.error());
    return ossl::verifyMessage(pkey(), curve_.digest, *signedData, *der);
  }

 private:
  const EcdsaCurve& curve_;
  Bytes application_;
  bool securityKey_;
};

}  // namespace

base::Result<PublicKeyPtr> parseEcdsaFields(std::string_view type, Reader& in) {
  const bool securityKey = type == kSkEcdsa;
  const EcdsaCurve* curve = ecdsaCurveByType(securityKey ? "ecdsa-sha2-nistp256" : type);
  if (curve == nullptr) return base::failf("ssh: unsupported key type {:?}", type);

  const ByteView start = in.rest();
  FieldReader fields(in);
  std::string_view curveId = fields.text();
  ByteView point = fields.string();
  ByteView application = securityKey ? fields.string() : ByteView();
  if (fields.ok() && curveId != curve->curveId) {
    fields.fail(fmt::format("curve {:?} does not match key type {}", curveId, type));
  }
  // Only the uncompressed form (SEC 1 section 2.3.3), the one every SSH implementation writes.
  if (fields.ok() && (point.size() != 1 + 2 * curve->fieldBytes || point[0] != 0x04)) {
    fields.fail("public point is not an uncompressed point of the curve");
  }
  if (auto ok = fields.check("ECDSA key"); !ok) return std::unexpected(ok.error());

  ossl::ParamBldPtr builder(OSSL_PARAM_BLD_new());
  if (!builder ||
      OSSL_PARAM_BLD_push_utf8_string(builder.get(), OSSL_PKEY_PARAM_GROUP_NAME, curve->groupName, 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(builder.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) != 1) {
    return std::unexpected(ossl::error("ECDSA key parameters"));
  }
  auto key = ossl::keyFromParams("EC", EVP_PKEY_PUBLIC_KEY, builder.get());
  if (!key) return std::unexpected(key.error());
  // On the curve and in the prime-order subgroup: an invalid point is how ECDSA keys get forged.
  if (auto valid = ossl::checkPublic(key->get()); !valid) return std::unexpected(valid.error());
  return std::make_shared<EcdsaKey>(type, consumedSince(start, in), std::move(*key), *curve, application, securityKey);
}

}  // namespace talvex::ssh::detail
