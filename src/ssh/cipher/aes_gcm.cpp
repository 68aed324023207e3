// aes128-gcm@openssh.com and aes256-gcm@openssh.com: AES-GCM as RFC 5647 defines it and OpenSSH
// uses it. The 12-byte IV is a 4-byte fixed field and an 8-byte invocation counter that advances
// after every packet (wrapping within its 8 bytes, as OpenSSH's does); the packet length travels in
// the clear as additional authenticated data; the tag is 16 bytes. The sequence number plays no
// part: the invocation counter is what binds each packet to its place in the stream.
#include <algorithm>
#include <array>

#include <openssl/crypto.h>

#include "ssh/cipher/evp_context.h"
#include "ssh/cipher/packet_framing.h"
#include "ssh/cipher/suites.h"

namespace talvex::ssh::cipher_detail {
namespace {

constexpr size_t kTagSize = 16;
constexpr size_t kIvSize = 12;

class AesGcm final : public PacketCipher {
 public:
  AesGcm(CipherCtx ctx, std::span<const uint8_t> iv) : ctx_(std::move(ctx)) {
    std::copy(iv.begin(), iv.end(), iv_.begin());
  }

  void seal(uint32_t, ByteView payload, Bytes& out) override {
    size_t start = framing_.append(out, payload, kTagSize, padding_);
    std::span<uint8_t> packet(out.data() + start, out.size() - start - kTagSize);
    startPacket(packet);
    cipherInPlace(ctx_.get(), packet.subspan(kLengthFieldSize));
    int written = 0;
    uint8_t* tag = packet.data() + packet.size();
    if (EVP_EncryptFinal_ex(ctx_.get(), tag, &written) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, tag) != 1) {
      cryptoFailure("finishing an AES-GCM packet");
    }
  }

  size_t lengthFieldSize() const override { return kLengthFieldSize; }

  base::Result<uint32_t> readLength(uint32_t, ByteView first) override {
    if (first.size() < kLengthFieldSize) return base::fail("ssh: packet length field truncated");
    uint32_t length = getU32(first.data());
    if (auto ok = framing_.checkLength(length); !ok) return std::unexpected(ok.error());
    return length;
  }

  size_t wireSize(uint32_t packetLength) const override { return kLengthFieldSize + packetLength + kTagSize; }

  base::Result<ByteView> open(uint32_t sequence, std::span<uint8_t> packet) override {
    auto length = readLength(sequence, packet);
    if (!length) return std::unexpected(length.error());
    if (packet.size() != wireSize(*length)) {
      return base::failf("ssh: packet of {} bytes does not match its length {}", packet.size(), *length);
    }
    std::span<uint8_t> framed = packet.first(kLengthFieldSize + *length);
    std::span<uint8_t> body = framed.subspan(kLengthFieldSize);
    // GCM checks the tag only at the end of decryption, so the plaintext is wiped when it fails and
    // never leaves this function unauthenticated.
    startPacket(framed);
    if (EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, packet.data() + framed.size()) != 1) {
      cryptoFailure("setting an AES-GCM tag");
    }
    cipherInPlace(ctx_.get(), body);
    int written = 0;
    if (EVP_DecryptFinal_ex(ctx_.get(), nullptr, &written) != 1) {
      OPENSSL_cleanse(body.data(), body.size());
      return std::unexpected(macError());
    }
    return unframe(body);
  }

  size_t blockSize() const override { return 16; }
  bool isAead() const override { return true; }

 private:
  // Sets this packet's IV, feeds the length as additional data and advances the invocation counter
  // for the next packet.
  void startPacket(std::span<const uint8_t> packet) {
    restartCipher(ctx_.get(), iv_.data());
    int written = 0;
    if (EVP_CipherUpdate(ctx_.get(), nullptr, &written, packet.data(), kLengthFieldSize) != 1) {
      cryptoFailure("authenticating an AES-GCM length");
    }
    for (size_t i = kIvSize; i-- > kIvSize - 8;) {
      if (++iv_[i] != 0) break;
    }
  }

  CipherCtx ctx_;
  std::array<uint8_t, kIvSize> iv_{};
  Framing framing_{16, false};
  PaddingPool padding_;
};

}  // namespace

base::Result<std::unique_ptr<PacketCipher>> makeAesGcm(const char* opensslName, const DirectionKeys& keys,
                                                       CipherDirection direction) {
  auto ctx = newCipherCtx(opensslName, keys.key.view(), keys.iv.view(), direction == CipherDirection::Seal);
  if (!ctx) return std::unexpected(ctx.error());
  return std::make_unique<AesGcm>(std::move(*ctx), keys.iv.view());
}

}  // namespace talvex::ssh::cipher_detail
