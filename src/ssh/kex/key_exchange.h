// KeyExchange: one side of one key-exchange method (RFC 4253 section 8, RFC 5656 section 4, RFC 8731,
// RFC 8268): make our ephemeral key, take the peer's public value, and produce the shared secret K.
// The exchange hash and the key derivation that follow are in exchange_hash.h. A KeyExchange object
// serves one exchange and is then discarded; its private half is wiped with it.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/evp.h>

#include "base/error.h"
#include "ssh/keys/secret_bytes.h"
#include "ssh/wire/bytes.h"
#include "ssh/wire/reader.h"
#include "ssh/wire/writer.h"

namespace talvex::ssh {

class KeyExchange {
 public:
  virtual ~KeyExchange() = default;

  // The method's name, e.g. "curve25519-sha256".
  virtual const std::string& name() const = 0;
  // The hash of the exchange hash and of key derivation (SHA-256, SHA-384, SHA-512, SHA-1).
  virtual const EVP_MD* hash() const = 0;

  // Makes our ephemeral key pair and returns our public value as the raw bytes that go into the
  // KEXDH_INIT / KEXDH_REPLY (or ECDH) message field: the point or X25519 key bytes, or the magnitude
  // of e / f for finite-field Diffie-Hellman.
  virtual base::Result<Bytes> start() = 0;

  // Writes a public value the way this method's messages and its exchange hash carry it: a string for
  // ECDH and X25519, an mpint for finite-field Diffie-Hellman.
  virtual void writePublic(Writer& writer, ByteView value) const = 0;
  // Reads a public value written by writePublic (returns the raw bytes).
  virtual base::Result<ByteView> readPublic(Reader& reader) const = 0;

  // Validates the peer's public value (length, point on curve, 1 < f < p-1, no all-zero X25519
  // result) and computes K. Returns K already in its mpint wire encoding (uint32 length + bytes), as
  // both the exchange hash and the key derivation consume it.
  virtual base::Result<SecretBytes> finish(ByteView peerPublic) = 0;
};

// Key-exchange method names we implement, in preference order.
const std::vector<std::string>& supportedKeyExchanges();

base::Result<std::unique_ptr<KeyExchange>> makeKeyExchange(std::string_view name);

}  // namespace talvex::ssh
