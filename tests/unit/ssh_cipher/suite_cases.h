// The cipher and MAC pairs the packet tests run over, with fresh random keys for each and the
// framing rules a peer expects of each pair, written down here independently of the code under test.
#pragma once

#include <string>
#include <vector>

#include "ssh/cipher/packet_cipher.h"

namespace talvex::ssh::testing {

struct Suite {
  std::string cipher;  // "none" for the suite before the first key exchange
  std::string mac;     // empty for "none" and the AEAD ciphers

  bool isNone() const { return cipher == "none"; }
  bool isGcm() const { return cipher.find("-gcm@") != std::string::npos; }
  bool isChaCha() const { return cipher == "chacha20-poly1305@openssh.com"; }
  bool isCtr() const { return cipher.ends_with("-ctr"); }
  bool encryptAndMac() const { return isCtr() && !mac.ends_with("-etm@openssh.com"); }
  // The block the padding aligns to, and whether the length field counts toward it.
  size_t block() const { return isNone() || isChaCha() ? 8 : 16; }
  bool lengthAligned() const { return isNone() || encryptAndMac(); }
  size_t tagSize() const;
  // A name fit for a test name: letters, digits and underscores.
  std::string testName() const;
};

// "none", then every supported cipher, each CTR cipher once per supported MAC.
std::vector<Suite> allSuites();
std::vector<Suite> protectedSuites();

// Random keys of the sizes keyLengths() asks for.
DirectionKeys randomKeys(const Suite& suite);

// A sealing or opening object for the suite ("none" included).
std::unique_ptr<PacketCipher> makeSuite(const Suite& suite, const DirectionKeys& keys, CipherDirection direction);

Bytes randomBytes(size_t size);

}  // namespace talvex::ssh::testing
