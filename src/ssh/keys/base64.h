// Standard base64 (RFC 4648 alphabet, "=" padding) as the key formats use it: the blob of an
// authorized-key line, the body of an OpenSSH private key, fingerprints. Decoding is strict
// (padding required, nothing outside the alphabet) because these texts come from outside; the
// work itself is OpenSSL's.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "ssh/keys/secret_bytes.h"
#include "ssh/wire/bytes.h"

namespace talvex::ssh {

std::string encodeBase64(ByteView data);
// Decodes padded standard base64 with no white space in it.
base::Result<Bytes> decodeBase64(std::string_view text);
// The same, for text that encodes a secret: the bytes never sit outside a SecretBytes.
base::Result<SecretBytes> decodeBase64Secret(std::string_view text);

}  // namespace talvex::ssh
