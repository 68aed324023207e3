// Standard base64 (RFC 4648 alphabet) for key lines, seeds and environment values. Decoding is as
// strict as Go's base64.StdEncoding, because seeds and keys must be rejected exactly where the
// rest of the system rejects them, with the same message.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace talvex::base {

// Padded with "=" to a multiple of four characters, on one line.
std::string base64Encode(std::span<const std::uint8_t> data);
std::string base64Encode(std::string_view data);

// Without "=" padding, as in OpenSSH's "SHA256:..." fingerprints.
std::string base64EncodeUnpadded(std::span<const std::uint8_t> data);

// Padding is required, any byte outside the alphabet fails, data after the padding fails, and
// non-zero bits left over in the last character are accepted. With `skipNewlines` every '\r' and
// '\n' is ignored wherever it stands. Fails with "illegal base64 data at input byte N", N being
// the offset of the offending byte in `text` as given.
Result<std::vector<std::uint8_t>> base64Decode(std::string_view text, bool skipNewlines);

}  // namespace talvex::base
