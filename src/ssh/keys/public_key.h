// Public keys as SSH sees them: a type name, a wire encoding (the public-key blob of RFC 4253
// section 6.6) and the ability to check SSH signature blobs. Host keys, user keys, certificate
// authorities and agent identities are all PublicKeys; the concrete kinds (Ed25519, RSA, ECDSA,
// DSA, the security-key forms and the OpenSSH certificates of all of them) are private to this
// folder and reached only through parsePublicKey.
//
// Thread safety: a PublicKey is immutable once parsed; any number of threads may share one.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "ssh/wire/bytes.h"

namespace talvex::ssh {

// The failure of every reader that finds no key at all in its text (a private-key text without a
// PEM block, an authorized-key line without a key).
inline constexpr std::string_view kNoKeyFound = "ssh: no key found";

class PublicKey {
 public:
  virtual ~PublicKey() = default;

  // The wire type name: "ssh-ed25519", "ecdsa-sha2-nistp256", "sk-ssh-ed25519@openssh.com",
  // "ssh-rsa-cert-v01@openssh.com", ...
  virtual const std::string& type() const = 0;
  // The wire encoding, exactly as parsed (or built).
  virtual const Bytes& blob() const = 0;
  // Checks an SSH signature blob (string algorithm, string signature, and for security keys a
  // flags byte and a 32-bit counter) over `data`. The algorithm must be one this key may use:
  // "ssh-rsa", "rsa-sha2-256" or "rsa-sha2-512" for RSA, the key's own type name for the others;
  // a certificate allows what its embedded key allows. Security-key signatures must carry the
  // user-presence flag. The blob must be consumed to its end.
  virtual base::Result<void> verify(ByteView data, ByteView signatureBlob) const = 0;
};

using PublicKeyPtr = std::shared_ptr<const PublicKey>;

// Parses a public-key blob; the whole blob must be consumed. Fails on unknown types, malformed or
// truncated fields, curve mismatches, points off the curve, RSA keys under 1024 bits and RSA
// exponents that are even or 1.
base::Result<PublicKeyPtr> parsePublicKey(ByteView blob);

// "SHA256:" followed by the unpadded standard base64 of the SHA-256 digest of the blob, as
// `ssh-keygen -l` prints it.
std::string fingerprintSha256(const PublicKey& key);

// "<type> <base64 blob>": an authorized-key line without comment or line feed.
std::string authorizedKeyText(const PublicKey& key);

// Whether two keys are the same key material (their blobs are equal).
bool sameKey(const PublicKey& a, const PublicKey& b);

}  // namespace talvex::ssh
