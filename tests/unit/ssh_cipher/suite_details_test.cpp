// Behaviour particular to one suite family that the table over all suites cannot show: AES-GCM's
// invocation counter, the encrypt-and-MAC suites' two-step read of a hidden length, and
// ChaCha20-Poly1305's reuse of the length it decrypted last.
#include <gtest/gtest.h>

#include <optional>

#include <openssl/evp.h>

#include "suite_cases.h"

namespace talvex::ssh::testing {
namespace {

// Decrypts one sealed AES-GCM packet with OpenSSL directly at the given IV; the payload, or nothing
// if the tag does not match.
std::optional<Bytes> gcmPayload(const Suite& suite, const DirectionKeys& keys, ByteView iv, ByteView wire) {
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, keys.key.size() == 16 ? "AES-128-GCM" : "AES-256-GCM", nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Bytes tag(wire.end() - 16, wire.end());
  Bytes plain(wire.size() - 4 - 16);
  int written = 0;
  bool ok = EVP_DecryptInit_ex(ctx, cipher, nullptr, keys.key.data(), iv.data()) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag.data()) == 1 &&
            EVP_DecryptUpdate(ctx, nullptr, &written, wire.data(), 4) == 1 &&
            EVP_DecryptUpdate(ctx, plain.data(), &written, wire.data() + 4, static_cast<int>(plain.size())) == 1 &&
            EVP_DecryptFinal_ex(ctx, plain.data() + plain.size(), &written) == 1;
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
  if (!ok) return std::nullopt;
  EXPECT_EQ(plain.size() % suite.block(), 0u);
  size_t padding = plain[0];
  if (padding < 4 || padding + 1 > plain.size()) return std::nullopt;
  return Bytes(plain.begin() + 1, plain.end() - padding);
}

TEST(AesGcm, InvocationCounterAdvancesPerPacketAndWrapsWithinItsEightBytes) {
  for (const char* name : {"aes128-gcm@openssh.com", "aes256-gcm@openssh.com"}) {
    SCOPED_TRACE(name);
    Suite suite{name, ""};
    DirectionKeys keys = randomKeys(suite);
    for (size_t i = 4; i < 12; ++i) keys.iv.data()[i] = 0xff;  // the counter is about to wrap
    Bytes firstIv(keys.iv.view().begin(), keys.iv.view().end());
    Bytes secondIv = firstIv;
    std::fill(secondIv.begin() + 4, secondIv.end(), 0);  // the fixed field does not take the carry

    auto sealer = makeSuite(suite, keys, CipherDirection::Seal);
    Bytes payload = randomBytes(32);
    Bytes first, second;
    sealer->seal(0, payload, first);
    sealer->seal(1, payload, second);
    ASSERT_EQ(first.size(), second.size());
    EXPECT_NE(Bytes(first.begin() + 4, first.end()), Bytes(second.begin() + 4, second.end()));

    EXPECT_EQ(gcmPayload(suite, keys, firstIv, first), payload);
    EXPECT_EQ(gcmPayload(suite, keys, secondIv, second), payload);
    EXPECT_EQ(gcmPayload(suite, keys, firstIv, second), std::nullopt);
  }
}

TEST(EncryptAndMac, OpenWithoutReadingTheLengthFirstFails) {
  Suite suite{"aes128-ctr", "hmac-sha2-256"};
  DirectionKeys keys = randomKeys(suite);
  Bytes wire;
  makeSuite(suite, keys, CipherDirection::Seal)->seal(0, randomBytes(20), wire);
  auto opener = makeSuite(suite, keys, CipherDirection::Open);
  EXPECT_EQ(opener->lengthFieldSize(), 16u);
  EXPECT_FALSE(opener->open(0, wire).has_value());
}

// The opener keeps the length it decrypted for the packet read last; a different packet under the
// same sequence number (a forged or replayed one) must be judged by its own length field.
TEST(ChaCha20Poly1305, OpenReadsItsOwnPacketsLengthNotTheOneReadBefore) {
  Suite suite{"chacha20-poly1305@openssh.com", ""};
  DirectionKeys keys = randomKeys(suite);
  Bytes shortPayload = randomBytes(20), longPayload = randomBytes(300);
  Bytes shortWire, longWire;
  makeSuite(suite, keys, CipherDirection::Seal)->seal(7, shortPayload, shortWire);
  makeSuite(suite, keys, CipherDirection::Seal)->seal(7, longPayload, longWire);
  ASSERT_NE(shortWire.size(), longWire.size());

  auto opener = makeSuite(suite, keys, CipherDirection::Open);
  auto shortLength = opener->readLength(7, shortWire);
  ASSERT_TRUE(shortLength.has_value());
  EXPECT_EQ(opener->wireSize(*shortLength), shortWire.size());
  auto longLength = opener->readLength(7, longWire);
  ASSERT_TRUE(longLength.has_value());
  EXPECT_EQ(opener->wireSize(*longLength), longWire.size());

  ASSERT_TRUE(opener->readLength(7, shortWire).has_value());
  auto opened = opener->open(7, longWire);
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  EXPECT_EQ(Bytes(opened->begin(), opened->end()), longPayload);
}

}  // namespace
}  // namespace talvex::ssh::testing
