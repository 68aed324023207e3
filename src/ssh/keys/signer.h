// Signer: a private key as the protocol uses it, able to make SSH signature blobs. Host keys and
// user keys loaded from files are Signers over an OpenSSL key (private_key.h); an agent's
// identities will be Signers that ask the agent.
//
// Thread safety: a Signer is immutable; sign() may be called from any number of threads at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "ssh/keys/public_key.h"
#include "ssh/wire/bytes.h"

namespace talvex::ssh {

class Signer {
 public:
  virtual ~Signer() = default;

  virtual PublicKeyPtr publicKey() const = 0;
  // The signature algorithms this key can make, preferred first (for RSA: rsa-sha2-512,
  // rsa-sha2-256, ssh-rsa; for the others just the key's type).
  virtual std::vector<std::string> algorithms() const = 0;
  // An SSH signature blob (string algorithm, string signature) over `data`; `algorithm` must be
  // one of algorithms().
  virtual base::Result<Bytes> sign(ByteView data, std::string_view algorithm) const = 0;
};

using SignerPtr = std::shared_ptr<const Signer>;

}  // namespace talvex::ssh
