// (EC)DSA signature encodings; see signature_codec.h.
#include "ssh/keys/signature_codec.h"

#include <climits>

#include "ssh/keys/field_reader.h"
#include "ssh/keys/key_types.h"
#include "ssh/keys/ossl.h"
#include "ssh/wire/writer.h"

namespace talvex::ssh::detail {

namespace {

// DER for r and s given as big-endian magnitudes.
template <typename Sig, typename SigPtr, int (*Set0)(Sig*, BIGNUM*, BIGNUM*), int (*ToDer)(const Sig*, unsigned char**)>
base::Result<Bytes> toDer(SigPtr signature, ByteView r, ByteView s) {
  // Both numbers are made before any check, so a null from ECDSA_SIG_new or DSA_SIG_new is
  // reported by the same test.
  auto rn = ossl::bignum(r);
  auto sn = ossl::bignum(s);
  if (!signature || !rn || !sn) return std::unexpected(ossl::error("signature"));
  // Set0 takes ownership only on success; on failure rn and sn still own the numbers and free
  // them.
  if (Set0(signature.get(), rn->get(), sn->get()) != 1) return std::unexpected(ossl::error("signature"));
  // Releasing after a successful Set0 prevents a double free, since freeing the signature now
  // frees r and s.
  rn->release();  // now owned by the signature
  sn->release();
  // With a null output pointer ToDer only returns the length; the second call writes and advances
  // `out`, and its count must match.
  int length = ToDer(signature.get(), nullptr);
  if (length <= 0) return std::unexpected(ossl::error("signature encoding"));
  Bytes der(size_t(length), 0);
  unsigned char* out = der.data();
  if (ToDer(signature.get(), &out) != length) return std::unexpected(ossl::error("signature encoding"));
  return der;
}

}  // namespace

base::Result<Bytes> ecdsaSignatureToDer(ByteView sshSignature, size_t scalarBytes) {
  Reader in(sshSignature);
  FieldReader fields(in);
  // Stripping sign padding lets r and s compare against the scalar width: a P-256 r sent as 33
  // bytes with a leading zero becomes 32 and passes.
  ByteView r = withoutLeadingZeros(fields.mpint());
  ByteView s = withoutLeadingZeros(fields.mpint());
  fields.expectEnd();
  // Checked only when every read succeeded, so an earlier read error stays the one reported; a
  // zero r or s is rejected here.
  if (fields.ok() && (r.empty() || s.empty() || r.size() > scalarBytes || s.size() > scalarBytes)) {
    fields.fail("r or s out of range");
  }
  if (auto ok = fields.check("ECDSA signature"); !ok) return std::unexpected(ok.error());
  return toDer<ECDSA_SIG, ossl::EcdsaSigPtr, ECDSA_SIG_set0, i2d_ECDSA_SIG>(ossl::EcdsaSigPtr(ECDSA_SIG_new()), r, s);
}

base::Result<Bytes> ecdsaSignatureFromDer(ByteView der) {
  const unsigned char* in = der.data();
  ossl::EcdsaSigPtr signature(d2i_ECDSA_SIG(nullptr, &in, long(der.size())));
  if (!signature) return std::unexpected(ossl::error("decoding ECDSA signature"));
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  ECDSA_SIG_get0(signature.get(), &r, &s);
  Writer out;
  // SSH carries an ECDSA signature as r then s, each an mpint.
  ossl::writeMpint(out, r);
  ossl::writeMpint(out, s);
  return out.take();
}

base::Result<Bytes> dsaSignatureToDer(ByteView sshSignature) {
  // SSH carries a DSA signature as r and s, each a fixed-width big-endian number of
  // kDsaScalarBytes, concatenated with no length prefixes.
  if (sshSignature.size() != 2 * kDsaScalarBytes) {
    return base::failf("ssh: DSA signature of {} bytes, want {}", sshSignature.size(), 2 * kDsaScalarBytes);
  }
  return toDer<DSA_SIG, ossl::DsaSigPtr, DSA_SIG_set0, i2d_DSA_SIG>(
      ossl::DsaSigPtr(DSA_SIG_new()), sshSignature.first(kDsaScalarBytes), sshSignature.subspan(kDsaScalarBytes));
}

base::Result<Bytes> dsaSignatureFromDer(ByteView der) {
  const unsigned char* in = der.data();
  ossl::DsaSigPtr signature(d2i_DSA_SIG(nullptr, &in, long(der.size())));
  if (!signature) return std::unexpected(ossl::error("decoding DSA signature"));
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  DSA_SIG_get0(signature.get(), &r, &s);
  // BN_bn2binpad left-pads each number with zeros to the fixed width and returns -1 when the
  // number needs more bytes than that.
  Bytes out(2 * kDsaScalarBytes);
  if (BN_bn2binpad(r, out.data(), int(kDsaScalarBytes)) < 0 ||
      BN_bn2binpad(s, out.data() + kDsaScalarBytes, int(kDsaScalarBytes)) < 0) {
    return std::unexpected(ossl::error("DSA signature too wide"));
  }
  return out;
}

}  // namespace talvex::ssh::detail
