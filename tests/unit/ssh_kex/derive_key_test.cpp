// Key derivation (RFC 4253 section 7.2) against the construction computed here from one-shot
// digests, including lengths that need one or more extension blocks.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <openssl/evp.h>

#include "ssh/kex/exchange_hash.h"

namespace talvex::ssh {
namespace {

Bytes digest(const EVP_MD* md, const Bytes& input) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int length = 0;
  EXPECT_EQ(EVP_Digest(input.data(), input.size(), out.data(), &length, md, nullptr), 1);
  out.resize(length);
  return out;
}

std::string hex(ByteView bytes) { return fmt::format("{:02x}", fmt::join(bytes, "")); }

Bytes concat(std::initializer_list<ByteView> parts) {
  Bytes out;
  for (auto part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// K1 = HASH(K || H || X || session_id); Kn = HASH(K || H || K1 || ... || Kn-1); key = K1 || K2 ...
Bytes reference(const EVP_MD* md, const Bytes& k, const Bytes& h, char letter, const Bytes& sessionId, size_t length) {
  const uint8_t x = uint8_t(letter);
  Bytes key = digest(md, concat({k, h, ByteView(&x, 1), sessionId}));
  while (key.size() < length) {
    Bytes next = digest(md, concat({k, h, key}));
    key.insert(key.end(), next.begin(), next.end());
  }
  key.resize(length);
  return key;
}

// K as an mpint with a leading zero byte, the form that trips an implementation hashing the bare
// magnitude instead.
const Bytes kSharedSecret = {0, 0, 0, 5, 0x00, 0x9a, 0x3b, 0x11, 0x42};

TEST(DeriveKey, MatchesTheRfcConstruction) {
  struct Case {
    const EVP_MD* md;
    size_t length;
  };
  const Case cases[] = {
      {EVP_sha256(), 0},  {EVP_sha256(), 12},  {EVP_sha256(), 32}, {EVP_sha256(), 33},  {EVP_sha256(), 64},
      {EVP_sha256(), 100}, {EVP_sha1(), 16},    {EVP_sha1(), 20},   {EVP_sha1(), 64},    {EVP_sha384(), 80},
      {EVP_sha512(), 64},  {EVP_sha512(), 130},
  };
  const SecretBytes k(kSharedSecret);
  for (const auto& c : cases) {
    const size_t hashSize = size_t(EVP_MD_get_size(c.md));
    const Bytes h(hashSize, 0x5a);
    const Bytes sessionId(hashSize, 0xc3);
    for (char letter : {'A', 'B', 'C', 'D', 'E', 'F'}) {
      SecretBytes key = deriveKey(c.md, k, h, letter, sessionId, c.length);
      EXPECT_EQ(hex(key.view()), hex(reference(c.md, kSharedSecret, h, letter, sessionId, c.length)))
          << EVP_MD_get0_name(c.md) << " length " << c.length << " letter " << letter;
    }
  }
}

// The session id is the first exchange's H and stays fixed across rekeys while H changes: both
// must reach the derived keys, as must the letter.
TEST(DeriveKey, EveryInputChangesTheKey) {
  const SecretBytes k(kSharedSecret);
  const Bytes h(32, 1), otherH(32, 2), sessionId(32, 3), otherSession(32, 4);
  auto key = [&](const Bytes& hh, char letter, const Bytes& sid) {
    return hex(deriveKey(EVP_sha256(), k, hh, letter, sid, 48).view());
  };
  const std::string base = key(h, 'A', sessionId);
  EXPECT_NE(base, key(otherH, 'A', sessionId));
  EXPECT_NE(base, key(h, 'B', sessionId));
  EXPECT_NE(base, key(h, 'A', otherSession));
  EXPECT_EQ(base, key(h, 'A', sessionId));
}

}  // namespace
}  // namespace talvex::ssh
