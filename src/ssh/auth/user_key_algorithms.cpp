// The table of user-key algorithms and the lookups over it.
#include "ssh/auth/user_key_algorithms.h"

namespace talvex::ssh {

namespace {

// Preference order within a key type is the table order.
constexpr UserKeyAlgorithm kAlgorithms[] = {
    {"ssh-ed25519", "ssh-ed25519", "ssh-ed25519"},
    {"ecdsa-sha2-nistp256", "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp256"},
    {"ecdsa-sha2-nistp384", "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp384"},
    {"ecdsa-sha2-nistp521", "ecdsa-sha2-nistp521", "ecdsa-sha2-nistp521"},
    {"sk-ssh-ed25519@openssh.com", "sk-ssh-ed25519@openssh.com", "sk-ssh-ed25519@openssh.com"},
    {"sk-ecdsa-sha2-nistp256@openssh.com", "sk-ecdsa-sha2-nistp256@openssh.com", "sk-ecdsa-sha2-nistp256@openssh.com"},
    {"rsa-sha2-512", "ssh-rsa", "rsa-sha2-512"},
    {"rsa-sha2-256", "ssh-rsa", "rsa-sha2-256"},
    {"ssh-rsa", "ssh-rsa", "ssh-rsa"},
    {"ssh-ed25519-cert-v01@openssh.com", "ssh-ed25519-cert-v01@openssh.com", "ssh-ed25519"},
    {"ecdsa-sha2-nistp256-cert-v01@openssh.com", "ecdsa-sha2-nistp256-cert-v01@openssh.com", "ecdsa-sha2-nistp256"},
    {"ecdsa-sha2-nistp384-cert-v01@openssh.com", "ecdsa-sha2-nistp384-cert-v01@openssh.com", "ecdsa-sha2-nistp384"},
    {"ecdsa-sha2-nistp521-cert-v01@openssh.com", "ecdsa-sha2-nistp521-cert-v01@openssh.com", "ecdsa-sha2-nistp521"},
    {"sk-ssh-ed25519-cert-v01@openssh.com", "sk-ssh-ed25519-cert-v01@openssh.com", "sk-ssh-ed25519@openssh.com"},
    {"sk-ecdsa-sha2-nistp256-cert-v01@openssh.com", "sk-ecdsa-sha2-nistp256-cert-v01@openssh.com",
     "sk-ecdsa-sha2-nistp256@openssh.com"},
    // An RSA certificate keeps the type "ssh-rsa-cert-v01@openssh.com" whatever hash signs with it;
    // the request names the hash (PROTOCOL.certkeys).
    {"rsa-sha2-512-cert-v01@openssh.com", "ssh-rsa-cert-v01@openssh.com", "rsa-sha2-512"},
    {"rsa-sha2-256-cert-v01@openssh.com", "ssh-rsa-cert-v01@openssh.com", "rsa-sha2-256"},
    {"ssh-rsa-cert-v01@openssh.com", "ssh-rsa-cert-v01@openssh.com", "ssh-rsa"},
};

}  // namespace

const UserKeyAlgorithm* findUserKeyAlgorithm(std::string_view name) {
  for (const auto& algorithm : kAlgorithms) {
    if (algorithm.name == name) return &algorithm;
  }
  return nullptr;
}

std::vector<const UserKeyAlgorithm*> userKeyAlgorithmsFor(std::string_view keyType) {
  std::vector<const UserKeyAlgorithm*> out;
  for (const auto& algorithm : kAlgorithms) {
    if (algorithm.keyType == keyType) out.push_back(&algorithm);
  }
  return out;
}

const std::vector<std::string>& serverSignatureAlgorithms() {
  // Built once, on the first call, by a function-local static, so later calls return the same
  // vector without rescanning.
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const auto& algorithm : kAlgorithms) {
      // Only non-certificate entries have a name equal to their signature, so this keeps the nine
      // plain algorithms in table order. A certificate entry's signature, such as "ssh-ed25519",
      // is already listed through its plain entry.
      if (algorithm.name != algorithm.signature) continue;
      out.emplace_back(algorithm.name);
    }
    return out;
  }();
  return names;
}

}  // namespace talvex::ssh
