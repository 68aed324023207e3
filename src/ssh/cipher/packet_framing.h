// The binary packet layout every suite shares (RFC 4253 section 6): packet_length, padding_length,
// payload and random padding. Suites differ only in the block size the padding aligns to and in
// whether the 4-byte length field counts toward that alignment (it does not when the length travels
// outside the encrypted body: encrypt-then-MAC, AES-GCM and chacha20-poly1305), so one Framing
// value describes them all, and the length and padding checks live here once.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "base/error.h"
#include "ssh/wire/bytes.h"

namespace talvex::ssh::cipher_detail {

inline constexpr size_t kLengthFieldSize = 4;
// padding_length byte plus the 4 bytes of padding every packet carries.
inline constexpr uint32_t kMinPacketLength = 1 + 4;

inline void putU32(uint8_t* at, uint32_t value) {
  at[0] = static_cast<uint8_t>(value >> 24);
  at[1] = static_cast<uint8_t>(value >> 16);
  at[2] = static_cast<uint8_t>(value >> 8);
  at[3] = static_cast<uint8_t>(value);
}
inline uint32_t getU32(const uint8_t* at) {
  return (uint32_t{at[0]} << 24) | (uint32_t{at[1]} << 16) | (uint32_t{at[2]} << 8) | uint32_t{at[3]};
}

// Random bytes for padding, drawn from OpenSSL in batches so a packet does not pay for a call. The
// pool is made on first use and kept small: every cipher has one, but only the sealing side ever
// takes from it, and a daemon holds two ciphers per connection for thousands of connections.
class PaddingPool {
 public:
  void take(std::span<uint8_t> into);

 private:
  static constexpr size_t kSize = 256;  // at least 13 packets' padding (at most 19 bytes each)
  std::unique_ptr<uint8_t[]> pool_;
  size_t used_ = kSize;
};

struct Framing {
  size_t block;        // max(cipher block size, 8)
  bool lengthAligned;  // whether the length field is part of the block-aligned region

  // Padding for a payload: at least 4 bytes, bringing the aligned region to a block multiple.
  size_t paddingFor(size_t payloadSize) const;
  // Range and alignment of a packet_length read from the wire.
  base::Result<void> checkLength(uint32_t packetLength) const;

  // Appends the framed plaintext packet for `payload` plus `trailer` bytes for a MAC or tag to
  // `out` (one allocation at most, one copy of the payload) and returns the packet's offset in `out`.
  size_t append(Bytes& out, ByteView payload, size_t trailer, PaddingPool& padding) const;
};

// The payload inside a decrypted, verified packet body (the packet_length bytes that follow the
// length field), after checking its padding_length.
base::Result<ByteView> unframe(std::span<const uint8_t> body);

// The error of every failed integrity check, so the transport reports it uniformly.
base::Error macError();

}  // namespace talvex::ssh::cipher_detail
