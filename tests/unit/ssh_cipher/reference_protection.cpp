// The independent construction of the packet suites used as the tests' yardstick.
#include "reference_protection.h"

#include <algorithm>

#include <gtest/gtest.h>
#include <openssl/crypto.h>

namespace talvex::ssh::testing {
namespace {

const char* ctrName(const Suite& suite) {
  if (suite.cipher == "aes128-ctr") return "AES-128-CTR";
  if (suite.cipher == "aes192-ctr") return "AES-192-CTR";
  return "AES-256-CTR";
}

const char* digestName(const Suite& suite) {
  if (suite.mac.starts_with("hmac-sha2-512")) return "SHA512";
  if (suite.mac.starts_with("hmac-sha2-256")) return "SHA256";
  return "SHA1";
}

Bytes u32Bytes(uint32_t value) {
  return {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 8),
          static_cast<uint8_t>(value)};
}

void xorInto(std::span<uint8_t> data, ByteView stream) {
  for (size_t i = 0; i < data.size(); ++i) data[i] ^= stream[i];
}

}  // namespace

// Bytes 0–3 take the counter little-endian and bytes 12–15 the sequence big-endian; bytes 4–11
// stay zero because both values fit in 32 bits. For counter 1 and sequence 7 the IV is 01 00 00
// 00, then eleven zero bytes, then 07.
Bytes chachaIvFor(uint32_t blockCounter, uint32_t sequence) {
  // 64-bit little-endian block counter, then the sequence number as a big-endian uint64.
  Bytes iv(16, 0);
  for (int i = 0; i < 4; ++i) iv[i] = static_cast<uint8_t>(blockCounter >> (8 * i));
  Bytes seq = u32Bytes(sequence);
  std::copy(seq.begin(), seq.end(), iv.begin() + 12);
  return iv;
}

ReferenceProtection::ReferenceProtection(const Suite& suite, const DirectionKeys& keys)
    : suite_(suite), keys_(keys), gcmIv_(keys.iv.view().begin(), keys.iv.view().end()) {
  // The CTR context is set up once, for encryption only; CTR decrypts the same way, so unprotect
  // reuses it. Its key stream runs on across calls, so protect or unprotect must be called once
  // per packet, in packet order.
  if (suite.isCtr()) {
    ctr_ = EVP_CIPHER_CTX_new();
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, ctrName(suite), nullptr);
    EXPECT_EQ(EVP_EncryptInit_ex(ctr_, cipher, nullptr, keys.key.data(), keys.iv.data()), 1);
    EVP_CIPHER_free(cipher);
  }
}

ReferenceProtection::~ReferenceProtection() { EVP_CIPHER_CTX_free(ctr_); }

Bytes ReferenceProtection::hmac(uint32_t sequence, ByteView data) const {
  // The MAC input is the 4-byte big-endian sequence number followed by the data, which suits call
  // with the whole packet.
  Bytes input = u32Bytes(sequence);
  input.insert(input.end(), data.begin(), data.end());
  Bytes out(EVP_MAX_MD_SIZE);
  size_t written = 0;
  EXPECT_NE(EVP_Q_mac(nullptr, "HMAC", nullptr, digestName(suite_), nullptr, keys_.macKey.data(),
                      keys_.macKey.size(), input.data(), input.size(), out.data(), out.size(), &written),
            nullptr);
  // Trimmed from EVP_MAX_MD_SIZE to the digest's own length, for example 32 bytes for SHA-256, so
  // the result can be compared directly with the received MAC.
  out.resize(written);
  return out;
}

// Encrypting a buffer of zeros yields the raw key stream. Block counter 0 under the second key
// gives the Poly1305 key, counter 1 the body's stream, and counter 0 under the first key the
// length's stream.
Bytes ReferenceProtection::chachaKeyStream(ByteView key, uint32_t blockCounter, uint32_t sequence,
                                           size_t size) const {
  Bytes iv = chachaIvFor(blockCounter, sequence);
  Bytes stream(size, 0);
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20", nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int written = 0;
  EXPECT_EQ(EVP_EncryptInit_ex(ctx, cipher, nullptr, key.data(), iv.data()), 1);
  // A zero size skips the update and returns an empty stream.
  if (size > 0) {
    EXPECT_EQ(EVP_EncryptUpdate(ctx, stream.data(), &written, stream.data(), static_cast<int>(size)), 1);
  }
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
  return stream;
}

// The 4 length bytes arrive as AAD, so they are authenticated but stay in the clear.
std::optional<Bytes> ReferenceProtection::gcm(ByteView input, ByteView aad, bool encrypt, Bytes& tag) {
  EVP_CIPHER* cipher =
      EVP_CIPHER_fetch(nullptr, suite_.cipher.starts_with("aes128") ? "AES-128-GCM" : "AES-256-GCM", nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Bytes out(input.size());
  int written = 0;
  bool ok = EVP_CipherInit_ex(ctx, cipher, nullptr, keys_.key.data(), gcmIv_.data(), encrypt ? 1 : 0) == 1;
  // When decrypting, the expected tag must be set before the final call, which then fails if the
  // tag does not match; that failure is what turns into nullopt.
  if (!encrypt) ok = ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag.data()) == 1;
  ok = ok && EVP_CipherUpdate(ctx, nullptr, &written, aad.data(), static_cast<int>(aad.size())) == 1;
  ok = ok && EVP_CipherUpdate(ctx, out.data(), &written, input.data(), static_cast<int>(input.size())) == 1;
  ok = ok && EVP_CipherFinal_ex(ctx, out.data() + out.size(), &written) == 1;
  if (encrypt) {
    tag.assign(16, 0);
    ok = ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag.data()) == 1;
  }
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
  // The invocation counter is the IV's last 8 bytes, a big-endian integer.
  for (size_t i = 11; i >= 4; --i) {
    if (++gcmIv_[i] != 0) break;
  }
  if (!ok) return std::nullopt;
  return out;
}

void ReferenceProtection::ctrInPlace(std::span<uint8_t> data) {
  int written = 0;
  EXPECT_EQ(EVP_EncryptUpdate(ctr_, data.data(), &written, data.data(), static_cast<int>(data.size())), 1);
}

Bytes ReferenceProtection::protect(uint32_t sequence, ByteView plain) {
  Bytes wire(plain.begin(), plain.end());
  std::span<uint8_t> body = std::span<uint8_t>(wire).subspan(4);
  // "none" returns the packet unchanged, with no tag.
  if (suite_.isNone()) return wire;
  if (suite_.isChaCha()) {
    // The first 32 key bytes are the main key for the body and the Poly1305 key, and the rest
    // encrypt the length field.
    ByteView k2 = keys_.key.view().first(32), k1 = keys_.key.view().subspan(32);
    xorInto(std::span<uint8_t>(wire).first(4), chachaKeyStream(k1, 0, sequence, 4));
    xorInto(body, chachaKeyStream(k2, 1, sequence, body.size()));
    Bytes polyKey = chachaKeyStream(k2, 0, sequence, 32);
    Bytes tag(16);
    size_t written = 0;
    // Poly1305 runs over the encrypted length and body, so the tag covers ciphertext.
    EXPECT_NE(EVP_Q_mac(nullptr, "POLY1305", nullptr, nullptr, nullptr, polyKey.data(), polyKey.size(), wire.data(),
                        wire.size(), tag.data(), tag.size(), &written),
              nullptr);
    wire.insert(wire.end(), tag.begin(), tag.end());
    return wire;
  }
  if (suite_.isGcm()) {
    Bytes tag;
    auto encrypted = gcm(body, ByteView(wire).first(4), true, tag);
    EXPECT_TRUE(encrypted.has_value());
    if (encrypted) std::copy(encrypted->begin(), encrypted->end(), body.begin());
    wire.insert(wire.end(), tag.begin(), tag.end());
    return wire;
  }
  Bytes mac;
  // Encrypt-and-MAC takes the MAC over the plaintext and then encrypts the whole packet, length
  // field included. The etm variants encrypt only the body, leave the length clear and MAC the
  // ciphertext.
  if (suite_.encryptAndMac()) {
    mac = hmac(sequence, wire);
    ctrInPlace(wire);
  } else {
    ctrInPlace(body);
    mac = hmac(sequence, wire);
  }
  wire.insert(wire.end(), mac.begin(), mac.end());
  return wire;
}

std::optional<Bytes> ReferenceProtection::unprotect(uint32_t sequence, ByteView wire) {
  size_t tagSize = suite_.tagSize();
  // Anything shorter than a length field plus a tag cannot be a packet and is rejected.
  if (wire.size() < 4 + tagSize) return std::nullopt;
  Bytes plain(wire.begin(), wire.end() - tagSize);
  ByteView tag = wire.last(tagSize);
  std::span<uint8_t> body = std::span<uint8_t>(plain).subspan(4);
  if (suite_.isNone()) return plain;
  if (suite_.isChaCha()) {
    ByteView k2 = keys_.key.view().first(32), k1 = keys_.key.view().subspan(32);
    Bytes polyKey = chachaKeyStream(k2, 0, sequence, 32);
    Bytes expected(16);
    size_t written = 0;
    EXPECT_NE(EVP_Q_mac(nullptr, "POLY1305", nullptr, nullptr, nullptr, polyKey.data(), polyKey.size(), plain.data(),
                        plain.size(), expected.data(), expected.size(), &written),
              nullptr);
    // The tag is checked before anything is decrypted; only after it matches are the length and
    // body XORed back.
    if (!std::equal(expected.begin(), expected.end(), tag.begin())) return std::nullopt;
    xorInto(std::span<uint8_t>(plain).first(4), chachaKeyStream(k1, 0, sequence, 4));
    xorInto(body, chachaKeyStream(k2, 1, sequence, body.size()));
    return plain;
  }
  if (suite_.isGcm()) {
    Bytes tagCopy(tag.begin(), tag.end());
    auto decrypted = gcm(body, ByteView(plain).first(4), false, tagCopy);
    if (!decrypted) return std::nullopt;
    std::copy(decrypted->begin(), decrypted->end(), body.begin());
    return plain;
  }
  if (suite_.encryptAndMac()) {
    // The MAC covers plaintext here, so the packet must be decrypted before it can be checked,
    // which advances the CTR stream even when the MAC then fails.
    ctrInPlace(plain);
    Bytes expected = hmac(sequence, plain);
    if (!std::equal(expected.begin(), expected.end(), tag.begin(), tag.end())) return std::nullopt;
    return plain;
  }
  // Encrypt-then-MAC checks the ciphertext first and decrypts the body only once the MAC matches.
  Bytes expected = hmac(sequence, plain);
  if (!std::equal(expected.begin(), expected.end(), tag.begin(), tag.end())) return std::nullopt;
  ctrInPlace(body);
  return plain;
}

}  // namespace talvex::ssh::testing
