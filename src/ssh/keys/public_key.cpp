// Dispatch from a blob's type name to the reader of its fields, and the text forms of a key.
#include "base/base64.h"
#include "ssh/keys/public_key.h"

#include <algorithm>

#include "ssh/keys/field_reader.h"
#include "ssh/keys/key_types.h"
#include "ssh/keys/ossl.h"

namespace talvex::ssh {

base::Result<PublicKeyPtr> parsePublicKey(ByteView blob) {
  Reader in(blob);
  auto type = in.text();
  if (!type) return std::unexpected(detail::inContext("malformed public key", type.error()));
  if (type->ends_with(detail::kCertSuffix)) return detail::parseCertificate(blob);
  auto key = detail::parseKeyFields(*type, in);
  if (!key) return key;
  if (auto end = in.expectEnd(); !end) return std::unexpected(detail::inContext("malformed public key", end.error()));
  return key;
}

std::string fingerprintSha256(const PublicKey& key) {
  return "SHA256:" + base::base64EncodeUnpadded(ossl::sha256(key.blob()));
}

std::string authorizedKeyText(const PublicKey& key) { return key.type() + " " + base::base64Encode(key.blob()); }

bool sameKey(const PublicKey& a, const PublicKey& b) { return a.blob() == b.blob(); }

}  // namespace talvex::ssh
