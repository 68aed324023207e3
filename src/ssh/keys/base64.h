// Strict decoding of standard base64 (RFC 4648 alphabet, "=" padding) into wiped memory, for the
// body of an OpenSSH private key. Decoding is strict (padding required, nothing outside the
// alphabet) because these texts come from outside; the work itself is OpenSSL's.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "ssh/keys/secret_bytes.h"
#include "ssh/wire/bytes.h"

namespace talvex::ssh {

// Decodes padded standard base64 with no white space in it, for text that encodes a secret (the body
// of a private key file): the bytes never sit outside a SecretBytes. Public data goes through
// base/base64.h.
base::Result<SecretBytes> decodeBase64Secret(std::string_view text);

}  // namespace talvex::ssh
