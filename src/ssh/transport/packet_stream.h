// One direction of the binary packet protocol (RFC 4253 section 6.4): the direction's current
// PacketCipher, its sequence number (which wraps at 2^32 and, under strict kex, restarts at 0 with
// every new key), and what has passed under the current key, which the rekey limits look at.
// PacketOpener also frames the incoming byte stream: it reads a packet's length first and opens the
// packet once all of it is there.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "base/error.h"
#include "ssh/cipher/packet_cipher.h"
#include "ssh/wire/bytes.h"

namespace talvex::ssh {

// Counts under one key.
struct KeyUsage {
  uint64_t packets = 0;
  uint64_t bytes = 0;
};

class PacketSealer {
 public:
  PacketSealer() : cipher_(makeNoneCipher()) {}

  // Appends the sealed packet to `out` under the next sequence number.
  void seal(ByteView payload, Bytes& out);
  // Switches to a new key; usage starts again from zero.
  void setCipher(std::unique_ptr<PacketCipher> cipher);
  void resetSequence() { sequence_ = 0; }

  uint32_t sequence() const { return sequence_; }
  const KeyUsage& usage() const { return usage_; }
  const PacketCipher& cipher() const { return *cipher_; }

 private:
  std::unique_ptr<PacketCipher> cipher_;
  uint32_t sequence_ = 0;
  KeyUsage usage_;
};

class PacketOpener {
 public:
  PacketOpener() : cipher_(makeNoneCipher()) {}

  struct Packet {
    ByteView payload;  // a view into the buffer given to open()
    uint32_t sequence;
  };

  // Opens the packet at the front of `buffer` when all of it is there, decrypting in place, and
  // sets `consumed` to its size on the wire; returns nullopt (consumed 0) while bytes are missing.
  // Any failure (length out of range, padding, integrity) is final for the connection.
  base::Result<std::optional<Packet>> open(std::span<uint8_t> buffer, size_t& consumed);
  void setCipher(std::unique_ptr<PacketCipher> cipher);
  void resetSequence() { sequence_ = 0; }

  uint32_t sequence() const { return sequence_; }
  const KeyUsage& usage() const { return usage_; }
  const PacketCipher& cipher() const { return *cipher_; }
  // Whether the direction runs under negotiated keys (not the initial "none" cipher).
  bool keyed() const { return keyed_; }

 private:
  std::unique_ptr<PacketCipher> cipher_;
  uint32_t sequence_ = 0;
  KeyUsage usage_;
  bool keyed_ = false;
  // The length of the packet at the front once read, because reading it may advance cipher state
  // (or, for chacha20-poly1305, must not be repeated with a different buffer).
  std::optional<uint32_t> pendingLength_;
};

}  // namespace talvex::ssh
