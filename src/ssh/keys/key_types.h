// Private to src/ssh/keys: the key type names, the ECDSA curve table, and the per-type readers of
// public-key fields that parsePublicKey and the certificate parser dispatch to. A reader gets the
// type name already read and a Reader positioned on the fields that follow it; it consumes exactly
// its fields and returns a key whose blob is the type name plus those fields, so the same reader
// serves plain keys and the key embedded in a certificate.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "ssh/keys/ossl.h"
#include "ssh/keys/public_key.h"
#include "ssh/wire/reader.h"

namespace talvex::ssh::detail {

inline constexpr std::string_view kEd25519 = "ssh-ed25519";
inline constexpr std::string_view kRsa = "ssh-rsa";
inline constexpr std::string_view kRsaSha256 = "rsa-sha2-256";
inline constexpr std::string_view kRsaSha512 = "rsa-sha2-512";
inline constexpr std::string_view kDss = "ssh-dss";
inline constexpr std::string_view kSkEd25519 = "sk-ssh-ed25519@openssh.com";
inline constexpr std::string_view kSkEcdsa = "sk-ecdsa-sha2-nistp256@openssh.com";
inline constexpr std::string_view kCertSuffix = "-cert-v01@openssh.com";

// Caps on what a peer may hand us, checked before any arithmetic (RSA as OpenSSH caps it).
inline constexpr int kRsaMinBits = 1024;
inline constexpr int kRsaMaxBits = 16384;
inline constexpr int kRsaMaxExponentBits = 64;

// The security-key flag that says the user touched the key (PROTOCOL.u2f).
inline constexpr uint8_t kSkUserPresent = 0x01;

struct EcdsaCurve {
  std::string_view keyType;  // "ecdsa-sha2-nistp256"
  std::string_view curveId;  // "nistp256", the identifier inside the blob (RFC 5656 section 3.1)
  const char* groupName;     // OpenSSL's name for the group
  const char* digest;        // the hash of the signature (RFC 5656 section 6.2.1)
  int nid;
  size_t fieldBytes;
};

const EcdsaCurve* ecdsaCurveByType(std::string_view keyType);
const EcdsaCurve* ecdsaCurveByNid(int nid);

// The blob of a key: string type, then the fields as read.
Bytes keyBlob(std::string_view type, ByteView fields);

// What every plain key holds: its type name, its blob and the OpenSSL key that verifies for it.
class KeyBase : public PublicKey {
 public:
  KeyBase(std::string_view type, ByteView fields, ossl::PkeyPtr key)
      : type_(type), blob_(keyBlob(type, fields)), key_(std::move(key)) {}
  const std::string& type() const override { return type_; }
  const Bytes& blob() const override { return blob_; }

 protected:
  EVP_PKEY* pkey() const { return key_.get(); }

 private:
  std::string type_;
  Bytes blob_;
  ossl::PkeyPtr key_;
};

// The fields after the type name, for every non-certificate type.
base::Result<PublicKeyPtr> parseKeyFields(std::string_view type, Reader& fields);

base::Result<PublicKeyPtr> parseEd25519Fields(std::string_view type, Reader& fields);  // both Ed25519 types
base::Result<PublicKeyPtr> parseRsaFields(Reader& fields);
base::Result<PublicKeyPtr> parseEcdsaFields(std::string_view type, Reader& fields);  // all ECDSA types
base::Result<PublicKeyPtr> parseDsaFields(Reader& fields);

// A certificate blob whose type (the first field) ends in kCertSuffix.
base::Result<PublicKeyPtr> parseCertificate(ByteView blob);

// The parts of an SSH signature blob.
struct SignatureParts {
  std::string_view algorithm;
  ByteView signature;
  uint8_t skFlags = 0;     // security keys only
  uint32_t skCounter = 0;  // security keys only
};

// Splits a signature blob, which must be consumed to its end; `securityKey` expects the flags
// byte and counter after the signature.
base::Result<SignatureParts> parseSignature(ByteView blob, bool securityKey);

// What a security key actually signs (PROTOCOL.u2f): SHA-256(application) || flags || counter ||
// SHA-256(message).
Bytes skSignedData(ByteView application, uint8_t flags, uint32_t counter, ByteView message);
// For a security-key signature: refuses one made without the user's touch, and returns the bytes
// the key signed.
base::Result<Bytes> skMessage(const SignatureParts& parts, ByteView application, ByteView message);

// Refuses a signature whose algorithm is not `expected` (the key's own type for most keys).
base::Result<void> expectAlgorithm(std::string_view algorithm, std::string_view expected);

// A big-endian magnitude without its leading zero bytes (mpints carry one before a set top bit).
inline ByteView withoutLeadingZeros(ByteView value) {
  while (!value.empty() && value[0] == 0) value = value.subspan(1);
  return value;
}

// The fields consumed from `in` since `start` (which was in.rest() then).
inline ByteView consumedSince(ByteView start, const Reader& in) { return start.first(start.size() - in.remaining()); }

}  // namespace talvex::ssh::detail
