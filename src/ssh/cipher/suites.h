// The constructors of the packet suites behind makePacketCipher, one per suite family, and the
// description of the MACs the AES-CTR suites pair with. Keys reach them already checked against
// keyLengths().
#pragma once

#include <memory>
#include <string_view>

#include "base/error.h"
#include "ssh/cipher/packet_cipher.h"

namespace talvex::ssh::cipher_detail {

struct MacAlgorithm {
  std::string_view name;
  const char* digest;  // OpenSSL digest name
  size_t keyLength;    // also the tag length: every MAC we offer sends its full output
  bool encryptThenMac;
};

base::Result<std::unique_ptr<PacketCipher>> makeChaCha20Poly1305(const DirectionKeys& keys,
                                                                 CipherDirection direction);
base::Result<std::unique_ptr<PacketCipher>> makeAesGcm(const char* opensslName, const DirectionKeys& keys,
                                                       CipherDirection direction);
base::Result<std::unique_ptr<PacketCipher>> makeAesCtr(const char* opensslName, const MacAlgorithm& mac,
                                                       const DirectionKeys& keys, CipherDirection direction);

}  // namespace talvex::ssh::cipher_detail
