// Private to src/ssh/keys: the Signer over a private key held by OpenSSL, for Ed25519, RSA, ECDSA
// (P-256, P-384, P-521) and DSA. Every private-key source (OpenSSH files, PEM files, generation)
// ends here, so the checks that make a key usable live in one place: a type and size SSH can use, a
// public half that parses like any peer's key, and a test signature that the public half verifies.
#pragma once

#include <memory>

#include "base/error.h"
#include "ssh/keys/key_types.h"
#include "ssh/keys/ossl.h"
#include "ssh/keys/signer.h"

namespace talvex::ssh::detail {

enum class KeyKind { Ed25519, Rsa, Ecdsa, Dsa };

class OpensslSigner final : public Signer {
 public:
  static base::Result<std::shared_ptr<const OpensslSigner>> create(ossl::PkeyPtr key);

  PublicKeyPtr publicKey() const override { return publicKey_; }
  std::vector<std::string> algorithms() const override;
  base::Result<Bytes> sign(ByteView data, std::string_view algorithm) const override;

  KeyKind kind() const { return kind_; }
  // The OpenSSL key, for encoding the private half.
  EVP_PKEY* pkey() const { return key_.get(); }

  OpensslSigner(ossl::PkeyPtr key, KeyKind kind, const EcdsaCurve* curve, PublicKeyPtr publicKey)
      : key_(std::move(key)), kind_(kind), curve_(curve), publicKey_(std::move(publicKey)) {}

 private:
  ossl::PkeyPtr key_;
  KeyKind kind_;
  const EcdsaCurve* curve_;
  PublicKeyPtr publicKey_;
};

}  // namespace talvex::ssh::detail
