// The table of cipher and MAC pairs for the packet tests, and keys for them.
#include "suite_cases.h"

#include <cctype>

#include <gtest/gtest.h>
#include <openssl/rand.h>

namespace talvex::ssh::testing {

size_t Suite::tagSize() const {
  // AEAD suites carry a 16-byte tag. HMAC sizes follow the digest, and starts_with also matches
  // the -etm variants: SHA2-512 gives 64, SHA2-256 gives 32, and anything else gives 20.
  if (isNone()) return 0;
  if (isGcm() || isChaCha()) return 16;
  if (mac.starts_with("hmac-sha2-512")) return 64;
  if (mac.starts_with("hmac-sha2-256")) return 32;
  return 20;
}

std::string Suite::testName() const {
  // For example, "aes128-ctr" with "hmac-sha2-256" becomes "aes128_ctr_hmac_sha2_256".
  std::string name = mac.empty() ? cipher : cipher + "_" + mac;
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
}

std::vector<Suite> allSuites() {
  std::vector<Suite> suites = {{"none", ""}};
  for (const auto& cipher : supportedCiphers()) {
    if (cipherIsAead(cipher)) {
      // An AEAD cipher authenticates itself, so it appears once, with an empty MAC.
      suites.push_back({cipher, ""});
      continue;
    }
    for (const auto& mac : supportedMacs()) suites.push_back({cipher, mac});
  }
  return suites;
}

std::vector<Suite> protectedSuites() {
  auto suites = allSuites();
  // This relies on allSuites putting "none" first.
  suites.erase(suites.begin());
  return suites;
}

Bytes randomBytes(size_t size) {
  Bytes bytes(size);
  if (size > 0 && RAND_bytes(bytes.data(), static_cast<int>(size)) != 1) ADD_FAILURE() << "RAND_bytes failed";
  return bytes;
}

DirectionKeys randomKeys(const Suite& suite) {
  DirectionKeys keys;
  // "none" needs no keys, so every field stays empty.
  if (suite.isNone()) return keys;
  auto lengths = keyLengths(suite.cipher, suite.mac);
  EXPECT_TRUE(lengths.has_value());
  if (!lengths) return keys;
  keys.iv = SecretBytes(randomBytes(lengths->iv));
  keys.key = SecretBytes(randomBytes(lengths->key));
  keys.macKey = SecretBytes(randomBytes(lengths->macKey));
  return keys;
}

std::unique_ptr<PacketCipher> makeSuite(const Suite& suite, const DirectionKeys& keys, CipherDirection direction) {
  if (suite.isNone()) return makeNoneCipher();
  auto made = makePacketCipher(suite.cipher, suite.mac, keys, direction);
  EXPECT_TRUE(made.has_value()) << (made ? "" : made.error().message());
  // On failure the result is null, which the tests catch with ASSERT_TRUE before using it.
  return made ? std::move(*made) : nullptr;
}

}  // namespace talvex::ssh::testing
