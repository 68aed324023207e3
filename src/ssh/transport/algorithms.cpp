// Default algorithm lists and the limits tied to them. Orders are preference orders.
#include "ssh/transport/algorithms.h"

#include <algorithm>

namespace talvex::ssh {

namespace {

using Names = std::vector<std::string>;

// Function-local, so other files' static initialisers (test tables) may use the lists safely.
const Names& serverKex() {
  // The client's kex list starts with these same four names through concat, so a change here
  // changes both roles' offers, in the same order.
  static const Names names = {"curve25519-sha256", "curve25519-sha256@libssh.org", "diffie-hellman-group16-sha512",
                              "diffie-hellman-group14-sha256"};
  return names;
}
const Names& ciphers() {
  // Both roles offer this cipher list unchanged.
  static const Names names = {"chacha20-poly1305@openssh.com", "aes256-gcm@openssh.com", "aes128-gcm@openssh.com",
                              "aes256-ctr", "aes192-ctr", "aes128-ctr"};
  return names;
}
const Names& serverMacs() {
  // The server offers only these two encrypt-then-MAC names; the client appends the plain HMACs
  // after them, so they rank lower.
  static const Names names = {"hmac-sha2-256-etm@openssh.com", "hmac-sha2-512-etm@openssh.com"};
  return names;
}

// Keeps a's order and then b's, without removing names that are in both.
Names concat(const Names& a, const Names& b) {
  Names out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

}  // namespace

const AlgorithmLists& defaultServerAlgorithms() {
  // This set lacks ssh-rsa, which the client list has; serverHostKeyAlgorithms later narrows it to
  // what the host keys can sign.
  static const AlgorithmLists lists{
      serverKex(),
      {"ssh-ed25519", "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp521", "rsa-sha2-512",
       "rsa-sha2-256", "ssh-dss"},
      ciphers(),
      serverMacs(),
  };
  return lists;
}

const AlgorithmLists& defaultClientAlgorithms() {
  // The extra ECDH and group14-sha1 methods come after the server's four, so a client prefers the
  // same methods a server does.
  static const AlgorithmLists lists{
      concat(serverKex(), {"ecdh-sha2-nistp256", "ecdh-sha2-nistp384", "ecdh-sha2-nistp521",
                          "diffie-hellman-group14-sha1"}),
      {"ssh-ed25519", "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp521", "rsa-sha2-512",
       "rsa-sha2-256", "ssh-rsa", "ssh-dss"},
      ciphers(),
      concat(serverMacs(), {"hmac-sha2-256", "hmac-sha2-512", "hmac-sha1"}),
  };
  return lists;
}

// The order comes from `allowed`, not from the signers. Example: signers [rsa-sha2-512,
// rsa-sha2-256, ssh-rsa] and [ssh-ed25519] with the server default list give [ssh-ed25519,
// rsa-sha2-512, rsa-sha2-256]; ssh-rsa is dropped because `allowed` lacks it. No signers give an
// empty list.
std::vector<std::string> serverHostKeyAlgorithms(const std::vector<std::vector<std::string>>& signerAlgorithms,
                                                 const std::vector<std::string>& allowed) {
  std::vector<std::string> out;
  for (const auto& name : allowed) {
    bool supported = std::ranges::any_of(signerAlgorithms, [&](const auto& algs) {
      return std::ranges::find(algs, name) != algs.end();
    });
    if (supported) out.push_back(name);
  }
  return out;
}

// For any other name the returned view points into the caller's argument, so it lives only as long
// as that argument.
std::string_view hostKeyTypeFor(std::string_view algorithm) {
  if (algorithm == "rsa-sha2-256" || algorithm == "rsa-sha2-512") return "ssh-rsa";
  return algorithm;
}

const std::vector<std::string>& advertisedSignatureAlgorithms() {
  // This list is separate from the host-key lists: it has the sk- names and ssh-rsa, and no
  // ssh-dss.
  static const std::vector<std::string> names = {
      "ssh-ed25519",         "sk-ssh-ed25519@openssh.com",         "ecdsa-sha2-nistp256",
      "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp521",                "sk-ecdsa-sha2-nistp256@openssh.com",
      "rsa-sha2-512",        "rsa-sha2-256",                       "ssh-rsa"};
  return names;
}

// chacha20-poly1305 gets 2^30 bytes whatever blockSize is. Otherwise the limit is 2^32 blocks: a
// 16-byte AES block gives 2^36 bytes, and a blockSize under 8 is counted as 8.
uint64_t rekeyByteLimit(std::string_view cipher, size_t blockSize) {
  if (cipher == "chacha20-poly1305@openssh.com") return uint64_t(1) << 30;
  return (uint64_t(1) << 32) * std::max<size_t>(blockSize, 8);
}

}  // namespace talvex::ssh
