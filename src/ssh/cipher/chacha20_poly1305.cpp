// chacha20-poly1305@openssh.com, as OpenSSH's PROTOCOL.chacha20poly1305 defines it. The 64-byte key
// holds two ChaCha20 keys: the first 32 bytes (K_2) encrypt the packet and yield each packet's
// one-time Poly1305 key, the last 32 (K_1) only hide the 4-byte length, so reading a length reveals
// nothing about the payload key stream. The nonce is the sequence number; the tag covers the
// encrypted length and the encrypted packet and is checked before anything else is decrypted.
#include <algorithm>
#include <array>
#include <optional>

#include <openssl/crypto.h>

#include "ssh/cipher/evp_context.h"
#include "ssh/cipher/packet_framing.h"
#include "ssh/cipher/suites.h"

namespace talvex::ssh::cipher_detail {
namespace {

constexpr size_t kTagSize = 16;
constexpr size_t kPolyKeySize = 32;

// OpenSSL's ChaCha20 takes a 32-bit little-endian block counter and a 96-bit nonce. OpenSSH uses the
// original layout (64-bit counter, 64-bit nonce), which maps onto it as counter, four zero bytes
// (the counter's high half) and the sequence number as a big-endian uint64.
std::array<uint8_t, 16> chachaIv(uint32_t blockCounter, uint32_t sequence) {
  std::array<uint8_t, 16> iv{};
  iv[0] = static_cast<uint8_t>(blockCounter);
  iv[1] = static_cast<uint8_t>(blockCounter >> 8);
  iv[2] = static_cast<uint8_t>(blockCounter >> 16);
  iv[3] = static_cast<uint8_t>(blockCounter >> 24);
  putU32(iv.data() + 12, sequence);  // bytes 8..11 are the zero high half of the uint64
  return iv;
}

class ChaCha20Poly1305 final : public PacketCipher {
 public:
  ChaCha20Poly1305(CipherCtx main, CipherCtx header, MacCtx poly)
      : main_(std::move(main)), header_(std::move(header)), poly_(std::move(poly)) {}

  void seal(uint32_t sequence, ByteView payload, Bytes& out) override {
    size_t start = framing_.append(out, payload, kTagSize, padding_);
    std::span<uint8_t> packet(out.data() + start, out.size() - start - kTagSize);
    restartCipher(header_.get(), chachaIv(0, sequence).data());
    cipherInPlace(header_.get(), packet.first(kLengthFieldSize));
    startPacketStream(sequence);
    cipherInPlace(main_.get(), packet.subspan(kLengthFieldSize));
    computeTag(packet, out.data() + start + packet.size());
  }

  size_t lengthFieldSize() const override { return kLengthFieldSize; }

  base::Result<uint32_t> readLength(uint32_t sequence, ByteView first) override {
    if (first.size() < kLengthFieldSize) return base::fail("ssh: packet length field truncated");
    // open() decrypts the same field of the same packet next; what it would compute again is kept
    // (decrypting the length costs a cipher restart, a fair share of a small packet's work).
    if (lastLength_ && lastLength_->sequence == sequence &&
        std::equal(lastLength_->encrypted.begin(), lastLength_->encrypted.end(), first.begin())) {
      return lastLength_->length;
    }
    std::array<uint8_t, kLengthFieldSize> plain;
    restartCipher(header_.get(), chachaIv(0, sequence).data());
    cipherInto(header_.get(), first.first(kLengthFieldSize), plain.data());
    uint32_t length = getU32(plain.data());
    if (auto ok = framing_.checkLength(length); !ok) return std::unexpected(ok.error());
    lastLength_.emplace();
    lastLength_->sequence = sequence;
    std::copy_n(first.begin(), kLengthFieldSize, lastLength_->encrypted.begin());
    lastLength_->length = length;
    return length;
  }

  size_t wireSize(uint32_t packetLength) const override { return kLengthFieldSize + packetLength + kTagSize; }

  base::Result<ByteView> open(uint32_t sequence, std::span<uint8_t> packet) override {
    // The length is decided from the packet's own first bytes, whatever readLength() saw before.
    auto length = readLength(sequence, packet);
    if (!length) return std::unexpected(length.error());
    if (packet.size() != wireSize(*length)) {
      return base::failf("ssh: packet of {} bytes does not match its length {}", packet.size(), *length);
    }
    std::span<uint8_t> body = packet.first(kLengthFieldSize + *length);
    startPacketStream(sequence);
    std::array<uint8_t, kTagSize> expected;
    computeTag(body, expected.data());
    bool match = CRYPTO_memcmp(expected.data(), packet.data() + body.size(), kTagSize) == 0;
    if (!match) return std::unexpected(macError());
    putU32(body.data(), *length);
    cipherInPlace(main_.get(), body.subspan(kLengthFieldSize));
    return unframe(body.subspan(kLengthFieldSize));
  }

  size_t blockSize() const override { return 8; }
  bool isAead() const override { return true; }

  ~ChaCha20Poly1305() override { OPENSSL_cleanse(polyBlock_.data(), polyBlock_.size()); }

 private:
  // Starts the K_2 stream for a packet: its first block (counter 0) becomes the Poly1305 key, which
  // leaves the stream at block 1 where the packet's encryption begins.
  void startPacketStream(uint32_t sequence) {
    restartCipher(main_.get(), chachaIv(0, sequence).data());
    polyBlock_.fill(0);
    cipherInPlace(main_.get(), polyBlock_);
  }

  void computeTag(std::span<const uint8_t> encrypted, uint8_t* tag) {
    size_t written = 0;
    if (EVP_MAC_init(poly_.get(), polyBlock_.data(), kPolyKeySize, nullptr) != 1 ||
        EVP_MAC_update(poly_.get(), encrypted.data(), encrypted.size()) != 1 ||
        EVP_MAC_final(poly_.get(), tag, &written, kTagSize) != 1 || written != kTagSize) {
      cryptoFailure("computing a Poly1305 tag");
    }
    OPENSSL_cleanse(polyBlock_.data(), polyBlock_.size());
  }

  // The length readLength() decrypted last, with the sequence number and the bytes it came from.
  struct DecryptedLength {
    uint32_t sequence;
    std::array<uint8_t, kLengthFieldSize> encrypted;
    uint32_t length;
  };

  CipherCtx main_;    // K_2
  CipherCtx header_;  // K_1
  MacCtx poly_;
  std::array<uint8_t, 64> polyBlock_{};
  std::optional<DecryptedLength> lastLength_;
  Framing framing_{8, false};
  PaddingPool padding_;
};

}  // namespace

base::Result<std::unique_ptr<PacketCipher>> makeChaCha20Poly1305(const DirectionKeys& keys,
                                                                 CipherDirection direction) {
  bool encrypt = direction == CipherDirection::Seal;
  std::array<uint8_t, 16> zeroIv{};
  auto main = newCipherCtx("ChaCha20", keys.key.view().first(32), zeroIv, encrypt);
  if (!main) return std::unexpected(main.error());
  auto header = newCipherCtx("ChaCha20", keys.key.view().subspan(32, 32), zeroIv, encrypt);
  if (!header) return std::unexpected(header.error());
  auto poly = newPoly1305Ctx();
  if (!poly) return std::unexpected(poly.error());
  return std::make_unique<ChaCha20Poly1305>(std::move(*main), std::move(*header), std::move(*poly));
}

}  // namespace talvex::ssh::cipher_detail
