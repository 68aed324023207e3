// Padding, length checks and random padding bytes for the binary packet layout.
#include "ssh/cipher/packet_framing.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>

#include <openssl/rand.h>

#include "ssh/cipher/packet_cipher.h"

namespace talvex::ssh::cipher_detail {

void PaddingPool::take(std::span<uint8_t> into) {
  if (kSize - used_ < into.size()) {
    if (!pool_) pool_ = std::make_unique<uint8_t[]>(kSize);
    // Padding sits under encryption in every keyed suite and exists for alignment, not secrecy, so
    // if the generator ever fails, zero padding is the safe fallback rather than stopping.
    if (RAND_bytes(pool_.get(), static_cast<int>(kSize)) != 1) std::memset(pool_.get(), 0, kSize);
    used_ = 0;
  }
  std::memcpy(into.data(), pool_.get() + used_, into.size());
  used_ += into.size();
}

size_t Framing::paddingFor(size_t payloadSize) const {
  size_t aligned = 1 + payloadSize + (lengthAligned ? kLengthFieldSize : 0);
  size_t padding = block - aligned % block;
  if (padding < 4) padding += block;
  return padding;
}

base::Result<void> Framing::checkLength(uint32_t packetLength) const {
  if (packetLength < kMinPacketLength || packetLength > kMaxIncomingPacketLength) {
    return base::failf("ssh: packet length {} out of range", packetLength);
  }
  size_t aligned = packetLength + (lengthAligned ? kLengthFieldSize : 0);
  if (aligned % block != 0) {
    return base::failf("ssh: packet length {} is not a multiple of the block size {}", packetLength, block);
  }
  return {};
}

size_t Framing::append(Bytes& out, ByteView payload, size_t trailer, PaddingPool& padding) const {
  size_t paddingSize = paddingFor(payload.size());
  size_t packetLength = 1 + payload.size() + paddingSize;
  size_t start = out.size();
  size_t end = start + kLengthFieldSize + packetLength + trailer;
  // Growing by inserts rather than resize() spares writing zeros over a 32 KiB packet that is
  // written again at once; reserving first keeps it to one growth, still geometric.
  if (out.capacity() < end) out.reserve(std::max(end, 2 * out.capacity()));
  uint8_t header[kLengthFieldSize + 1];
  putU32(header, static_cast<uint32_t>(packetLength));
  header[kLengthFieldSize] = static_cast<uint8_t>(paddingSize);
  out.insert(out.end(), std::begin(header), std::end(header));
  out.insert(out.end(), payload.begin(), payload.end());
  std::array<uint8_t, 255> randomPadding;
  padding.take(std::span<uint8_t>(randomPadding.data(), paddingSize));
  out.insert(out.end(), randomPadding.begin(), randomPadding.begin() + static_cast<std::ptrdiff_t>(paddingSize));
  out.resize(end);  // the trailer, for the MAC or tag
  return start;
}

base::Result<ByteView> unframe(std::span<const uint8_t> body) {
  // The callers checked the length, so the body holds at least the padding_length byte.
  size_t paddingSize = body[0];
  if (paddingSize < 4) return base::failf("ssh: padding length {} too short", paddingSize);
  if (paddingSize > body.size() - 1) {
    return base::failf("ssh: padding length {} exceeds packet length {}", paddingSize, body.size());
  }
  return body.subspan(1, body.size() - 1 - paddingSize);
}

base::Error macError() { return base::Error("ssh: MAC error"); }

}  // namespace talvex::ssh::cipher_detail
