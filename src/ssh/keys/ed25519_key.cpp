// Ed25519 public keys (RFC 8709) and their security-key form sk-ssh-ed25519@openssh.com
// (PROTOCOL.u2f), which adds an application string to the key and flags and a counter to every
// signature.
#include "ssh/keys/field_reader.h"
#include "ssh/keys/key_types.h"

namespace talvex::ssh::detail {

namespace {

constexpr size_t kPublicSize = 32;
constexpr size_t kSignatureSize = 64;

class Ed25519Key final : public KeyBase {
 public:
  Ed25519Key(std::string_view type, ByteView fields, ossl::PkeyPtr key, ByteView application, bool securityKey)
      : KeyBase(type, fields, std::move(key)),
        application_(application.begin(), application.end()),
        securityKey_(securityKey) {}

  base::Result<void> verify(ByteView data, ByteView signatureBlob) const override {
    auto parts = parseSignature(signatureBlob, securityKey_);
    if (!parts) return std::unexpected(parts.error());
    if (auto fits = expectAlgorithm(parts->algorithm, type()); !fits) return fits;
    if (parts->signature.size() != kSignatureSize) {
      return base::failf("ssh: Ed25519 signature of {} bytes, want {}", parts->signature.size(), kSignatureSize);
    }
    if (!securityKey_) return ossl::verifyMessage(pkey(), nullptr, data, parts->signature);
    auto signedData = skMessage(*parts, application_, data);
    if (!signedData) return std::unexpected(signedData.error());
    return ossl::verifyMessage(pkey(), nullptr, *signedData, parts->signature);
  }

 private:
  Bytes application_;
  bool securityKey_;
};

}  // namespace

base::Result<PublicKeyPtr> parseEd25519Fields(std::string_view type, Reader& in) {
  const bool securityKey = type == kSkEd25519;
  const ByteView start = in.rest();
  FieldReader fields(in);
  ByteView publicKey = fields.string();
  ByteView application = securityKey ? fields.string() : ByteView();
  if (fields.ok() && publicKey.size() != kPublicSize) {
    fields.fail(fmt::format("public key of {} bytes, want {}", publicKey.size(), kPublicSize));
  }
  if (auto ok = fields.check("Ed25519 key"); !ok) return std::unexpected(ok.error());
  ossl::PkeyPtr key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey.data(), publicKey.size()));
  if (!key) return std::unexpected(ossl::error("Ed25519 public key"));
  return std::make_shared<Ed25519Key>(type, consumedSince(start, in), std::move(key), application, securityKey);
}

}  // namespace talvex::ssh::detail
