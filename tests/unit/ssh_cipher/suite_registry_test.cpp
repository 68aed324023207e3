// The names, preference order and key sizes the suites announce to negotiation and key derivation,
// and the refusal of keys of the wrong size.
#include <gtest/gtest.h>

#include "suite_cases.h"

namespace talvex::ssh::testing {
namespace {

// Both lists are compared as whole vectors, so adding, dropping or reordering a single name fails
// the test.
TEST(SuiteRegistry, NamesInPreferenceOrder) {
  EXPECT_EQ(supportedCiphers(), (std::vector<std::string>{"chacha20-poly1305@openssh.com", "aes256-gcm@openssh.com",
                                                          "aes128-gcm@openssh.com", "aes256-ctr", "aes192-ctr",
                                                          "aes128-ctr"}));
  EXPECT_EQ(supportedMacs(), (std::vector<std::string>{"hmac-sha2-256-etm@openssh.com", "hmac-sha2-512-etm@openssh.com",
                                                       "hmac-sha2-256", "hmac-sha2-512", "hmac-sha1"}));
}

TEST(SuiteRegistry, KeyLengthsAndIntegrity) {
  struct Case {
    const char* cipher;
    const char* mac;
    KeyLengths want;
    bool aead;
  };
  // IVs are 12 bytes for the GCM suites and 16 for CTR; chacha20-poly1305 takes 64 key bytes and
  // no IV. AEAD ciphers return macKey 0 whatever the MAC name is, even empty or unknown. CTR
  // ciphers take macKey from the MAC: 32 for sha2-256, 64 for sha2-512, 20 for sha1.
  const Case cases[] = {
      {"chacha20-poly1305@openssh.com", "hmac-sha1", {0, 64, 0}, true},  // MAC ignored
      {"aes256-gcm@openssh.com", "", {12, 32, 0}, true},
      {"aes128-gcm@openssh.com", "no-such-mac", {12, 16, 0}, true},
      {"aes256-ctr", "hmac-sha2-256-etm@openssh.com", {16, 32, 32}, false},
      {"aes192-ctr", "hmac-sha2-512-etm@openssh.com", {16, 24, 64}, false},
      {"aes128-ctr", "hmac-sha2-256", {16, 16, 32}, false},
      {"aes128-ctr", "hmac-sha2-512", {16, 16, 64}, false},
      {"aes128-ctr", "hmac-sha1", {16, 16, 20}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.cipher << " " << c.mac);
    auto lengths = keyLengths(c.cipher, c.mac);
    ASSERT_TRUE(lengths.has_value()) << lengths.error().message();
    EXPECT_EQ(lengths->iv, c.want.iv);
    EXPECT_EQ(lengths->key, c.want.key);
    EXPECT_EQ(lengths->macKey, c.want.macKey);
    EXPECT_EQ(cipherIsAead(c.cipher), c.aead);
  }
  // These fail: an unlisted cipher, an unlisted MAC, and an empty MAC paired with a cipher that
  // needs one.
  EXPECT_FALSE(keyLengths("aes128-cbc", "hmac-sha1").has_value());
  EXPECT_FALSE(keyLengths("aes128-ctr", "hmac-md5").has_value());
  EXPECT_FALSE(keyLengths("aes128-ctr", "").has_value());
  EXPECT_FALSE(cipherIsAead("none"));
  // "none" cannot become a packet cipher, even with all key parts empty.
  EXPECT_FALSE(makePacketCipher("none", "", DirectionKeys{}, CipherDirection::Seal).has_value());
}

TEST(SuiteRegistry, KeysOfTheWrongSizeAreRefused) {
  for (const Suite& suite : protectedSuites()) {
    SCOPED_TRACE(suite.testName());
    // The member pointer walks the three key parts. Each part is made one byte short and then one
    // byte long. Keys are drawn fresh every time, so only one part is ever the wrong size.
    for (SecretBytes DirectionKeys::*field : {&DirectionKeys::iv, &DirectionKeys::key, &DirectionKeys::macKey}) {
      for (int delta : {-1, 1}) {
        DirectionKeys keys = randomKeys(suite);
        SecretBytes& part = keys.*field;
        // A part whose right size is zero cannot be shortened, so only the one-byte-long case runs
        // for it. An example is macKey for an AEAD suite.
        if (part.empty() && delta < 0) continue;
        part.resize(part.size() + delta);
        EXPECT_FALSE(makePacketCipher(suite.cipher, suite.mac, keys, CipherDirection::Open).has_value());
      }
    }
  }
}

}  // namespace
}  // namespace talvex::ssh::testing
