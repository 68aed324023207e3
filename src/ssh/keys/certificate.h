// OpenSSH certificates (PROTOCOL.certkeys, PROTOCOL.u2f): a public key together with the identity
// and permissions a certificate authority signed for it. A Certificate is a PublicKey whose type
// is "<key type>-cert-v01@openssh.com" and whose blob is the whole certificate; signatures are
// verified with the embedded key. parsePublicKey returns one for any certificate blob, and
// asCertificate reaches the fields.
//
// The authority's signature over the certificate is parsed but not checked here: deciding whether
// a certificate is trusted (which authority, which principals, which validity period) belongs to
// the code that has a list of trusted authorities, and none uses certificates that way yet.
//
// Thread safety: immutable once parsed, like every PublicKey.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ssh/keys/public_key.h"

namespace talvex::ssh {

namespace detail {
base::Result<PublicKeyPtr> parseCertificate(ByteView blob);
}

enum class CertificateKind : uint32_t { User = 1, Host = 2 };

// One critical option or extension: its name and its data exactly as carried (for the options
// OpenSSH defines, the data is itself a string, or empty for flags).
struct CertificateOption {
  std::string name;
  Bytes data;
};

class Certificate final : public PublicKey {
 public:
  const std::string& type() const override { return type_; }
  const Bytes& blob() const override { return blob_; }
  // Verifies with the embedded key, which decides the algorithms allowed.
  base::Result<void> verify(ByteView data, ByteView signatureBlob) const override {
    return key_->verify(data, signatureBlob);
  }

  // The certified key, as a plain key of the matching type.
  const PublicKeyPtr& key() const { return key_; }
  const Bytes& nonce() const { return nonce_; }
  uint64_t serial() const { return serial_; }
  CertificateKind kind() const { return kind_; }
  const std::string& keyId() const { return keyId_; }
  // Empty means valid for any principal.
  const std::vector<std::string>& principals() const { return principals_; }
  // Seconds since the epoch: valid when validAfter <= now < validBefore.
  uint64_t validAfter() const { return validAfter_; }
  uint64_t validBefore() const { return validBefore_; }
  const std::vector<CertificateOption>& criticalOptions() const { return criticalOptions_; }
  const std::vector<CertificateOption>& extensions() const { return extensions_; }
  // The authority's key and its signature blob.
  const PublicKeyPtr& signatureKey() const { return signatureKey_; }
  const Bytes& signature() const { return signature_; }
  // What the authority signed: the blob from its start through the signature key.
  ByteView signedBytes() const { return ByteView(blob_).first(signedLength_); }

 private:
  Certificate() = default;
  friend base::Result<PublicKeyPtr> detail::parseCertificate(ByteView blob);

  std::string type_;
  Bytes blob_;
  Bytes nonce_;
  PublicKeyPtr key_;
  uint64_t serial_ = 0;
  CertificateKind kind_ = CertificateKind::User;
  std::string keyId_;
  std::vector<std::string> principals_;
  uint64_t validAfter_ = 0;
  uint64_t validBefore_ = 0;
  std::vector<CertificateOption> criticalOptions_;
  std::vector<CertificateOption> extensions_;
  PublicKeyPtr signatureKey_;
  Bytes signature_;
  size_t signedLength_ = 0;
};

// The certificate behind `key`, or null when it is a plain key.
inline const Certificate* asCertificate(const PublicKey& key) { return dynamic_cast<const Certificate*>(&key); }

}  // namespace talvex::ssh
