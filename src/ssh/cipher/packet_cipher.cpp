// The names, key sizes and constructors of the packet suites we implement, in preference order:
// the one table that negotiation, key derivation and makePacketCipher all read.
#include "ssh/cipher/packet_cipher.h"

#include <array>

#include "ssh/cipher/suites.h"

namespace talvex::ssh {
namespace {

using cipher_detail::MacAlgorithm;

// Selects which suite constructor makePacketCipher calls; cipherIsAead treats every family except
// AesCtr as carrying its own integrity, and keyLengths looks up a MAC only for AesCtr.
enum class Family { ChaCha20Poly1305, AesGcm, AesCtr };

// The name is the SSH wire name that findCipher compares exactly. opensslName is passed to the
// AES-GCM and AES-CTR constructors, while the ChaCha20 constructor is called without it.
struct CipherAlgorithm {
  std::string_view name;
  const char* opensslName;
  Family family;
  KeyLengths lengths;  // macKey stays 0: the MAC decides it
};

// chacha20-poly1305 takes 512 bits of key and no IV (its nonce is the sequence number); AES-GCM's IV
// is the fixed field and initial invocation counter; AES-CTR's is the initial counter block.
constexpr std::array kCiphers = {
    CipherAlgorithm{"chacha20-poly1305@openssh.com", "ChaCha20", Family::ChaCha20Poly1305, {0, 64, 0}},
    CipherAlgorithm{"aes256-gcm@openssh.com", "AES-256-GCM", Family::AesGcm, {12, 32, 0}},
    CipherAlgorithm{"aes128-gcm@openssh.com", "AES-128-GCM", Family::AesGcm, {12, 16, 0}},
    CipherAlgorithm{"aes256-ctr", "AES-256-CTR", Family::AesCtr, {16, 32, 0}},
    CipherAlgorithm{"aes192-ctr", "AES-192-CTR", Family::AesCtr, {16, 24, 0}},
    CipherAlgorithm{"aes128-ctr", "AES-128-CTR", Family::AesCtr, {16, 16, 0}},
};

// Only AES-CTR ciphers consult this table. Its order is the preference order supportedMacs
// reports, with the encrypt-then-MAC entries ahead of the rest.
constexpr std::array kMacs = {
    MacAlgorithm{"hmac-sha2-256-etm@openssh.com", "SHA256", 32, true},
    MacAlgorithm{"hmac-sha2-512-etm@openssh.com", "SHA512", 64, true},
    MacAlgorithm{"hmac-sha2-256", "SHA256", 32, false},
    MacAlgorithm{"hmac-sha2-512", "SHA512", 64, false},
    MacAlgorithm{"hmac-sha1", "SHA1", 20, false},
};

// A linear scan with exact comparison over six entries; nullptr for any unknown name, including an
// empty one.
const CipherAlgorithm* findCipher(std::string_view name) {
  for (const auto& c : kCiphers) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

const MacAlgorithm* findMac(std::string_view name) {
  for (const auto& m : kMacs) {
    if (m.name == name) return &m;
  }
  return nullptr;
}

// Produces an error that names the algorithm and both sizes. For example, aes128-ctr given a
// 32-byte key yields "ssh: aes128-ctr needs a 16-byte key, got 32 bytes".
base::Result<void> checkKeySize(std::string_view what, std::string_view name, size_t want, size_t got) {
  if (want != got) return base::failf("ssh: {} needs a {}-byte {}, got {} bytes", name, want, what, got);
  return {};
}

}  // namespace

// Built once, on the first call, from the static local's initializer, in kCiphers order. The
// returned reference stays valid for the rest of the process.
const std::vector<std::string>& supportedCiphers() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const auto& c : kCiphers) out.emplace_back(c.name);
    return out;
  }();
  return names;
}

const std::vector<std::string>& supportedMacs() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const auto& m : kMacs) out.emplace_back(m.name);
    return out;
  }();
  return names;
}

// An unknown cipher name also yields false, the same answer as an AES-CTR cipher.
bool cipherIsAead(std::string_view cipher) {
  const CipherAlgorithm* c = findCipher(cipher);
  return c != nullptr && c->family != Family::AesCtr;
}

// For an AEAD cipher the mac argument is never looked up, so any string is accepted and macKey
// stays 0. Traced: aes256-ctr with hmac-sha2-512 gives {16, 32, 64}; aes128-gcm with anything
// gives {12, 16, 0}.
base::Result<KeyLengths> keyLengths(std::string_view cipher, std::string_view mac) {
  const CipherAlgorithm* c = findCipher(cipher);
  if (c == nullptr) return base::failf("ssh: unsupported cipher {}", cipher);
  KeyLengths lengths = c->lengths;
  if (c->family == Family::AesCtr) {
    const MacAlgorithm* m = findMac(mac);
    if (m == nullptr) return base::failf("ssh: unsupported MAC {}", mac);
    lengths.macKey = m->keyLength;
  }
  return lengths;
}

base::Result<std::unique_ptr<PacketCipher>> makePacketCipher(std::string_view cipher, std::string_view mac,
                                                             const DirectionKeys& keys, CipherDirection direction) {
  // keyLengths fails on an unknown cipher, and on an unknown MAC paired with AES-CTR. After it
  // succeeds, the findCipher and findMac results dereferenced below cannot be null.
  auto lengths = keyLengths(cipher, mac);
  if (!lengths) return std::unexpected(lengths.error());
  if (auto ok = checkKeySize("key", cipher, lengths->key, keys.key.size()); !ok) return std::unexpected(ok.error());
  if (auto ok = checkKeySize("IV", cipher, lengths->iv, keys.iv.size()); !ok) return std::unexpected(ok.error());
  // An AEAD cipher takes no MAC key; one arriving anyway means key derivation and negotiation disagree.
  std::string_view macName = lengths->macKey == 0 ? cipher : mac;
  // For AEAD ciphers macKey is 0, so any non-empty keys.macKey fails here with an error naming the
  // cipher.
  if (auto ok = checkKeySize("MAC key", macName, lengths->macKey, keys.macKey.size()); !ok) {
    return std::unexpected(ok.error());
  }
  const CipherAlgorithm& c = *findCipher(cipher);
  // Each Family value has a case that returns; the final return is reached only if family held a
  // value outside the enumeration.
  switch (c.family) {
    case Family::ChaCha20Poly1305:
      return cipher_detail::makeChaCha20Poly1305(keys, direction);
    case Family::AesGcm:
      return cipher_detail::makeAesGcm(c.opensslName, keys, direction);
    case Family::AesCtr:
      return cipher_detail::makeAesCtr(c.opensslName, *findMac(mac), keys, direction);
  }
  return base::failf("ssh: unsupported cipher {}", cipher);
}

}  // namespace talvex::ssh
