// Dispatch from a blob's type name to the reader of its fields, and the text forms of a key.
#include "ssh/keys/public_key.h"

#include <algorithm>

#include "ssh/keys/base64.h"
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
  std::string text = encodeBase64(ossl::sha256(key.blob()));
  while (!text.empty() && text.back() == '=') text.pop_back();
  return "SHA256:" + text;
}

std::string authorizedKeyText(const PublicKey& key) { return key.type() + " " + encodeBase64(key.blob()); }

bool sameKey(const PublicKey& a, const PublicKey& b) { return a.blob() == b.blob(); }

}  // namespace talvex::ssh
