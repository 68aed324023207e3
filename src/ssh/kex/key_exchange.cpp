// The table of key-exchange methods we implement: name, family, group and hash, in preference order.
#include "ssh/kex/key_exchange.h"

#include <algorithm>
#include <array>

#include "base/quote.h"
#include "ssh/kex/methods.h"

namespace talvex::ssh {

namespace {

enum class Family { X25519, Ecdh, Dh };

struct Method {
  const char* name;
  Family family;
  const char* group;   // OpenSSL's curve or group name
  size_t fieldBytes;   // ECDH: size of one coordinate
  const EVP_MD* (*hash)();
};

// Our DH exponent is 512 bits for every group: the keys derived from K can be 256-bit (aes256), and
// an exponent of twice that size is what keeps the exchange from being the weaker link.
constexpr int kDhExponentBits = 512;

constexpr std::array<Method, 8> kMethods = {{
    {"curve25519-sha256", Family::X25519, "", 0, EVP_sha256},
    {"curve25519-sha256@libssh.org", Family::X25519, "", 0, EVP_sha256},
    {"ecdh-sha2-nistp256", Family::Ecdh, "P-256", 32, EVP_sha256},
    {"ecdh-sha2-nistp384", Family::Ecdh, "P-384", 48, EVP_sha384},
    {"ecdh-sha2-nistp521", Family::Ecdh, "P-521", 66, EVP_sha512},
    {"diffie-hellman-group16-sha512", Family::Dh, "modp_4096", 0, EVP_sha512},
    {"diffie-hellman-group14-sha256", Family::Dh, "modp_2048", 0, EVP_sha256},
    {"diffie-hellman-group14-sha1", Family::Dh, "modp_2048", 0, EVP_sha1},
}};

}  // namespace

const std::vector<std::string>& supportedKeyExchanges() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const auto& method : kMethods) out.emplace_back(method.name);
    return out;
  }();
  return names;
}

base::Result<std::unique_ptr<KeyExchange>> makeKeyExchange(std::string_view name) {
  auto it = std::ranges::find_if(kMethods, [&](const Method& m) { return name == m.name; });
  if (it == kMethods.end()) return base::failf("ssh: unsupported key exchange method {}", base::quote(name));
  switch (it->family) {
    case Family::X25519:
      return kex_detail::makeX25519Exchange(it->name);
    case Family::Ecdh:
      return kex_detail::makeEcdhExchange(it->name, it->group, it->fieldBytes, it->hash());
    case Family::Dh:
      return kex_detail::makeDhExchange(it->name, it->group, kDhExponentBits, it->hash());
  }
  return base::failf("ssh: unsupported key exchange method {}", base::quote(name));
}

}  // namespace talvex::ssh
