// PacketCipher: the protection of SSH binary packets (RFC 4253 section 6) in one direction — framing
// with padding, encryption and integrity — for one negotiated cipher and MAC. A sealing object turns
// payloads into wire bytes; an opening object turns wire bytes back into payloads in two steps,
// because the packet length must be learned before the rest of the packet can be read.
// Every length read from the wire is checked here: a packet over the limit, padding under 4 bytes,
// a length that is not a multiple of the block size, or a failed integrity check is an error, and the
// connection must end on it. Objects are used by one task at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "ssh/keys/secret_bytes.h"
#include "ssh/wire/bytes.h"

namespace talvex::ssh {

// The largest packet_length we accept from a peer (payload, padding and padding-length byte).
inline constexpr uint32_t kMaxIncomingPacketLength = 256 * 1024;

// Key material for one direction, sized by the lengths the algorithms ask for.
struct DirectionKeys {
  SecretBytes iv;
  SecretBytes key;
  SecretBytes macKey;
};

class PacketCipher {
 public:
  virtual ~PacketCipher() = default;

  // --- sealing (outgoing) ---

  // Appends the wire form of one packet carrying `payload` to `out`: packet_length, padding_length,
  // payload, random padding (at least 4 bytes, total a multiple of the block size), encrypted and
  // followed by the MAC or tag. `sequence` is the packet's sequence number. The payload must be one
  // the peer can accept (the transport bounds it); `out` grows once per call.
  virtual void seal(uint32_t sequence, ByteView payload, Bytes& out) = 0;

  // --- opening (incoming) ---

  // How many bytes must be present before the packet length can be read.
  virtual size_t lengthFieldSize() const = 0;
  // Reads (decrypting if the cipher hides it) and checks the packet length from the first
  // lengthFieldSize() bytes of the packet. Returns packet_length. Call it once per packet, before
  // open(): a suite that hides the length in its first encrypted block keeps that block for open().
  virtual base::Result<uint32_t> readLength(uint32_t sequence, ByteView first) = 0;
  // Total bytes the packet occupies on the wire for a packet_length from readLength().
  virtual size_t wireSize(uint32_t packetLength) const = 0;
  // Checks integrity and decrypts the whole packet (exactly wireSize() bytes, starting with the length
  // field) in place; returns the payload as a view into `packet`. Every failed integrity check is
  // the error "ssh: MAC error", and no unauthenticated plaintext is left in `packet` after one.
  virtual base::Result<ByteView> open(uint32_t sequence, std::span<uint8_t> packet) = 0;

  // --- properties ---
  virtual size_t blockSize() const = 0;
  // Whether the cipher provides integrity itself (then no MAC is negotiated for it).
  virtual bool isAead() const = 0;
};

enum class CipherDirection { Seal, Open };

// Lengths of key material the algorithms need (RFC 4253 section 7.2 derives exactly these).
struct KeyLengths {
  size_t iv = 0;
  size_t key = 0;
  size_t macKey = 0;
};

// Cipher names we implement, in our preference order; MAC names likewise.
const std::vector<std::string>& supportedCiphers();
const std::vector<std::string>& supportedMacs();
// Whether the cipher carries its own integrity (chacha20-poly1305, AES-GCM): the MAC name is then
// ignored in negotiation.
bool cipherIsAead(std::string_view cipher);

// The key lengths for a cipher and MAC pair (mac ignored for AEAD ciphers).
base::Result<KeyLengths> keyLengths(std::string_view cipher, std::string_view mac);

// The cipher used before the first key exchange: no encryption, no MAC, block size 8.
std::unique_ptr<PacketCipher> makeNoneCipher();

// A cipher for one direction. `mac` is ignored for AEAD ciphers.
base::Result<std::unique_ptr<PacketCipher>> makePacketCipher(std::string_view cipher, std::string_view mac,
                                                             const DirectionKeys& keys, CipherDirection direction);

}  // namespace talvex::ssh
