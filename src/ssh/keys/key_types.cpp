// The key type table and the pieces of the signature format that every key type shares.
#include "ssh/keys/key_types.h"

#include <openssl/obj_mac.h>

#include "ssh/keys/field_reader.h"
#include "ssh/keys/ossl.h"
#include "ssh/wire/writer.h"

namespace talvex::ssh::detail {

namespace {

constexpr EcdsaCurve kCurves[] = {
    {"ecdsa-sha2-nistp256", "nistp256", "prime256v1", "SHA256", NID_X9_62_prime256v1, 32},
    {"ecdsa-sha2-nistp384", "nistp384", "secp384r1", "SHA384", NID_secp384r1, 48},
    {"ecdsa-sha2-nistp521", "nistp521", "secp521r1", "SHA512", NID_secp521r1, 66},
};

}  // namespace

const EcdsaCurve* ecdsaCurveByType(std::string_view keyType) {
  for (const auto& curve : kCurves) {
    if (curve.keyType == keyType) return &curve;
  }
  return nullptr;
}

const EcdsaCurve* ecdsaCurveByNid(int nid) {
  for (const auto& curve : kCurves) {
    if (curve.nid == nid) return &curve;
  }
  return nullptr;
}

Bytes keyBlob(std::string_view type, ByteView fields) {
  Writer out(4 + type.size() + fields.size());
  out.string(type).raw(fields);
  return out.take();
}

base::Result<PublicKeyPtr> parseKeyFields(std::string_view type, Reader& fields) {
  if (type == kEd25519 || type == kSkEd25519) return parseEd25519Fields(type, fields);
  if (type == kRsa) return parseRsaFields(fields);
  if (type == kSkEcdsa || ecdsaCurveByType(type) != nullptr) return parseEcdsaFields(type, fields);
  if (type == kDss) return parseDsaFields(fields);
  return base::failf("ssh: unsupported key type {:?}", type);
}

base::Result<SignatureParts> parseSignature(ByteView blob, bool securityKey) {
  Reader in(blob);
  FieldReader fields(in);
  SignatureParts parts;
  parts.algorithm = fields.text();
  parts.signature = fields.string();
  if (securityKey) {
    parts.skFlags = fields.byte();
    parts.skCounter = fields.u32();
  }
  fields.expectEnd();
  if (auto ok = fields.check("signature"); !ok) return std::unexpected(ok.error());
  return parts;
}

Bytes skSignedData(ByteView application, uint8_t flags, uint32_t counter, ByteView message) {
  Writer out(32 + 1 + 4 + 32);
  out.raw(ossl::sha256(application)).byte(flags).u32(counter).raw(ossl::sha256(message));
  return out.take();
}

base::Result<Bytes> skMessage(const SignatureParts& parts, ByteView application, ByteView message) {
  // Without the flag the key signed with nobody touching it: OpenSSH refuses such a signature
  // unless an authorized-key option waives the touch, and we have no such waiver.
  if ((parts.skFlags & kSkUserPresent) == 0) return base::fail("ssh: security-key signature without user presence");
  return skSignedData(application, parts.skFlags, parts.skCounter, message);
}

base::Result<void> expectAlgorithm(std::string_view algorithm, std::string_view expected) {
  if (algorithm != expected)
    return base::failf("ssh: signature algorithm {:?} does not fit a {} key", algorithm, expected);
  return {};
}

}  // namespace talvex::ssh::detail
