// aes128-ctr, aes192-ctr and aes256-ctr (RFC 4344) paired with an HMAC. The counter runs on across
// packets for the life of the keys. With an encrypt-then-MAC MAC (the *-etm@openssh.com names) the
// length travels in the clear and the MAC covers sequence number, length and ciphertext, checked
// before decryption. With the older encrypt-and-MAC ones (RFC 4253 section 6.4) the length hides in
// the first encrypted block and the MAC covers sequence number and plaintext, so readLength decrypts
// that first block and open() carries on from it.
#include <algorithm>
#include <array>
#include <cstring>

#include <openssl/crypto.h>

#include "ssh/cipher/evp_context.h"
#include "ssh/cipher/packet_framing.h"
#include "ssh/cipher/suites.h"

namespace talvex::ssh::cipher_detail {
namespace {

constexpr size_t kAesBlock = 16;
constexpr size_t kMaxMacSize = 64;

class AesCtrHmac final : public PacketCipher {
 public:
  AesCtrHmac(CipherCtx cipher, MacCtx mac, const MacAlgorithm& algorithm)
      : cipher_(std::move(cipher)),
        mac_(std::move(mac)),
        macSize_(algorithm.keyLength),
        etm_(algorithm.encryptThenMac),
        framing_{kAesBlock, !algorithm.encryptThenMac} {}

  ~AesCtrHmac() override { OPENSSL_cleanse(firstBlock_.data(), firstBlock_.size()); }

  void seal(uint32_t sequence, ByteView payload, Bytes& out) override {
    size_t start = framing_.append(out, payload, macSize_, padding_);
    std::span<uint8_t> packet(out.data() + start, out.size() - start - macSize_);
    uint8_t* mac = packet.data() + packet.size();
    if (etm_) {
      cipherInPlace(cipher_.get(), packet.subspan(kLengthFieldSize));
      computeMac(sequence, packet, mac);
    } else {
      computeMac(sequence, packet, mac);
      cipherInPlace(cipher_.get(), packet);
    }
  }

  size_t lengthFieldSize() const override { return etm_ ? kLengthFieldSize : kAesBlock; }

  base::Result<uint32_t> readLength(uint32_t, ByteView first) override {
    if (first.size() < lengthFieldSize()) return base::fail("ssh: packet length field truncated");
    if (etm_) {
      uint32_t length = getU32(first.data());
      if (auto ok = framing_.checkLength(length); !ok) return std::unexpected(ok.error());
      return length;
    }
    // The key stream has moved past this block, so it is kept for open() rather than decrypted twice.
    cipherInto(cipher_.get(), first.first(kAesBlock), firstBlock_.data());
    uint32_t length = getU32(firstBlock_.data());
    if (auto ok = framing_.checkLength(length); !ok) {
      OPENSSL_cleanse(firstBlock_.data(), firstBlock_.size());
      return std::unexpected(ok.error());
    }
    firstBlockHeld_ = true;
    heldLength_ = length;
    return length;
  }

  size_t wireSize(uint32_t packetLength) const override { return kLengthFieldSize + packetLength + macSize_; }

  base::Result<ByteView> open(uint32_t sequence, std::span<uint8_t> packet) override {
    return etm_ ? openEncryptThenMac(sequence, packet) : openEncryptAndMac(sequence, packet);
  }

  size_t blockSize() const override { return kAesBlock; }
  bool isAead() const override { return false; }

 private:
  base::Result<ByteView> openEncryptThenMac(uint32_t sequence, std::span<uint8_t> packet) {
    auto length = readLength(sequence, packet);
    if (!length) return std::unexpected(length.error());
    if (packet.size() != wireSize(*length)) {
      return base::failf("ssh: packet of {} bytes does not match its length {}", packet.size(), *length);
    }
    std::span<uint8_t> framed = packet.first(kLengthFieldSize + *length);
    if (!macMatches(sequence, framed, packet.data() + framed.size())) return std::unexpected(macError());
    std::span<uint8_t> body = framed.subspan(kLengthFieldSize);
    cipherInPlace(cipher_.get(), body);
    return unframe(body);
  }

  // The first block was decrypted by readLength(); the rest of the stream continues from it.
  base::Result<ByteView> openEncryptAndMac(uint32_t sequence, std::span<uint8_t> packet) {
    if (!firstBlockHeld_) return base::fail("ssh: packet opened before its length was read");
    firstBlockHeld_ = false;
    if (packet.size() != wireSize(heldLength_)) {
      return base::failf("ssh: packet of {} bytes does not match its length {}", packet.size(), heldLength_);
    }
    std::span<uint8_t> framed = packet.first(kLengthFieldSize + heldLength_);
    std::memcpy(framed.data(), firstBlock_.data(), kAesBlock);
    OPENSSL_cleanse(firstBlock_.data(), firstBlock_.size());
    cipherInPlace(cipher_.get(), framed.subspan(kAesBlock));
    if (!macMatches(sequence, framed, packet.data() + framed.size())) {
      OPENSSL_cleanse(framed.data(), framed.size());
      return std::unexpected(macError());
    }
    return unframe(framed.subspan(kLengthFieldSize));
  }

  void computeMac(uint32_t sequence, std::span<const uint8_t> data, uint8_t* mac) {
    uint8_t sequenceBytes[4];
    putU32(sequenceBytes, sequence);
    size_t written = 0;
    // A null key restarts HMAC with the key it was given at construction.
    if (EVP_MAC_init(mac_.get(), nullptr, 0, nullptr) != 1 ||
        EVP_MAC_update(mac_.get(), sequenceBytes, sizeof sequenceBytes) != 1 ||
        EVP_MAC_update(mac_.get(), data.data(), data.size()) != 1 ||
        EVP_MAC_final(mac_.get(), mac, &written, macSize_) != 1 || written != macSize_) {
      cryptoFailure("computing an HMAC");
    }
  }

  bool macMatches(uint32_t sequence, std::span<const uint8_t> data, const uint8_t* received) {
    std::array<uint8_t, kMaxMacSize> expected;
    computeMac(sequence, data, expected.data());
    return CRYPTO_memcmp(expected.data(), received, macSize_) == 0;
  }

  CipherCtx cipher_;
  MacCtx mac_;
  size_t macSize_;
  bool etm_;
  Framing framing_;
  PaddingPool padding_;
  // Encrypt-and-MAC only: the first block decrypted by readLength(), waiting for open().
  std::array<uint8_t, kAesBlock> firstBlock_{};
  bool firstBlockHeld_ = false;
  uint32_t heldLength_ = 0;
};

}  // namespace

base::Result<std::unique_ptr<PacketCipher>> makeAesCtr(const char* opensslName, const MacAlgorithm& mac,
                                                       const DirectionKeys& keys, CipherDirection direction) {
  auto cipher = newCipherCtx(opensslName, keys.key.view(), keys.iv.view(), direction == CipherDirection::Seal);
  if (!cipher) return std::unexpected(cipher.error());
  auto hmac = newHmacCtx(mac.digest, keys.macKey.view());
  if (!hmac) return std::unexpected(hmac.error());
  return std::make_unique<AesCtrHmac>(std::move(*cipher), std::move(*hmac), mac);
}

}  // namespace talvex::ssh::cipher_detail
