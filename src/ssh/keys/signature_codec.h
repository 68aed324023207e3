// Private to src/ssh/keys: conversions between the SSH encodings of (EC)DSA signatures and the DER
// SEQUENCE { r, s } that OpenSSL signs and verifies. SSH keeps ASN.1 off the wire: ECDSA
// signatures are mpint r, mpint s (RFC 5656 section 3.1.2), DSA signatures the 40 bytes r || s
// (RFC 4253 section 6.6).
#pragma once

#include "base/error.h"
#include "ssh/wire/bytes.h"

namespace talvex::ssh::detail {

// From "mpint r, mpint s" (consumed to its end; r and s non-zero and at most `scalarBytes` long).
base::Result<Bytes> ecdsaSignatureToDer(ByteView sshSignature, size_t scalarBytes);
// To "mpint r, mpint s".
base::Result<Bytes> ecdsaSignatureFromDer(ByteView der);

inline constexpr size_t kDsaScalarBytes = 20;
// From the 40 bytes r || s.
base::Result<Bytes> dsaSignatureToDer(ByteView sshSignature);
// To the 40 bytes r || s.
base::Result<Bytes> dsaSignatureFromDer(ByteView der);

}  // namespace talvex::ssh::detail
