// The "none" suite in force before the first key exchange: the packet framing and its checks with
// no encryption and no MAC. Its block size is 8 and the length field counts toward the alignment.
#include "ssh/cipher/packet_cipher.h"
#include "ssh/cipher/packet_framing.h"

namespace talvex::ssh {
namespace {

using namespace cipher_detail;

class NoneCipher final : public PacketCipher {
 public:
  void seal(uint32_t, ByteView payload, Bytes& out) override { framing_.append(out, payload, 0, padding_); }

  size_t lengthFieldSize() const override { return kLengthFieldSize; }

  base::Result<uint32_t> readLength(uint32_t, ByteView first) override {
    if (first.size() < kLengthFieldSize) return base::fail("ssh: packet length field truncated");
    uint32_t length = getU32(first.data());
    if (auto ok = framing_.checkLength(length); !ok) return std::unexpected(ok.error());
    return length;
  }

  size_t wireSize(uint32_t packetLength) const override { return kLengthFieldSize + packetLength; }

  base::Result<ByteView> open(uint32_t sequence, std::span<uint8_t> packet) override {
    auto length = readLength(sequence, packet);
    if (!length) return std::unexpected(length.error());
    if (packet.size() != wireSize(*length)) {
      return base::failf("ssh: packet of {} bytes does not match its length {}", packet.size(), *length);
    }
    return unframe(packet.subspan(kLengthFieldSize));
  }

  size_t blockSize() const override { return 8; }
  bool isAead() const override { return false; }

 private:
  Framing framing_{8, true};
  PaddingPool padding_;
};

}  // namespace

std::unique_ptr<PacketCipher> makeNoneCipher() { return std::make_unique<NoneCipher>(); }

}  // namespace talvex::ssh
