// Encoding and decoding of enrollment seeds. Decoding checks the layers from the outside in
// (marker, base64, JSON, fields, keys) so that a damaged seed is reported at the layer that broke.
#include "seed/seed.h"

#include <array>

#include "base/base64.h"
#include "base/json_members.h"
#include "base/json_text.h"
#include "base/strings.h"
#include "ssh/keys/authorized_key.h"
#include "ssh/keys/private_key.h"

namespace talvex::seed {

std::string Seed::Encode() const {
  std::string json = "{\"name\":";
  base::appendJsonString(json, Name);
  json += ",\"server\":";
  base::appendJsonString(json, Server);
  json += ",\"server_host_key\":";
  base::appendJsonString(json, ServerHostKey);
  json += ",\"private_key\":";
  base::appendJsonString(json, PrivateKey);
  json += '}';
  return std::string(kPrefix) + base::base64Encode(json);
}

base::Result<Seed> Decode(std::string_view text) {
  const std::string trimmed = base::trimSpace(text);
  if (!trimmed.starts_with(kPrefix)) return base::fail("not an TALVEX1 seed");

  // Seeds pasted from mail or terminals arrive wrapped over several lines.
  auto json = base::base64Decode(std::string_view(trimmed).substr(kPrefix.size()), true);
  if (!json) return base::wrapf("seed is not valid base64: ", std::move(json.error()));

  Seed seed;
  const std::array<base::JsonTextMember, 4> members{{
      {"name", &seed.Name},
      {"server", &seed.Server},
      {"server_host_key", &seed.ServerHostKey},
      {"private_key", &seed.PrivateKey},
  }};
  const std::string_view document(reinterpret_cast<const char*>(json->data()), json->size());
  if (auto read = base::readJsonTextMembers(document, members); !read) {
    return base::wrapf("seed is not valid JSON: ", std::move(read.error()));
  }
  if (seed.Name.empty() || seed.Server.empty() || seed.ServerHostKey.empty() || seed.PrivateKey.empty()) {
    return base::fail("seed is missing required fields");
  }
  if (auto hostKey = ssh::parseAuthorizedKey(seed.ServerHostKey); !hostKey) {
    return base::wrapf("seed has invalid server host key: ", std::move(hostKey.error()));
  }
  if (auto privateKey = ssh::parsePrivateKey(seed.PrivateKey); !privateKey) {
    return base::wrapf("seed has invalid private key: ", std::move(privateKey.error()));
  }
  return seed;
}

}  // namespace talvex::seed
