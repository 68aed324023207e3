// The KEXINIT message (RFC 4253 section 7.1) and algorithm negotiation: each side lists what it
// supports in preference order, and the first algorithm on the client's list that the server also
// lists wins. The strict-kex and ext-info markers travel inside the kex algorithm list.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "ssh/wire/bytes.h"

namespace talvex::ssh {

struct KexInit {
  std::array<uint8_t, 16> cookie{};
  std::vector<std::string> kexAlgorithms;
  std::vector<std::string> hostKeyAlgorithms;
  std::vector<std::string> ciphersClientToServer;
  std::vector<std::string> ciphersServerToClient;
  std::vector<std::string> macsClientToServer;
  std::vector<std::string> macsServerToClient;
  std::vector<std::string> compressionClientToServer;
  std::vector<std::string> compressionServerToClient;
  std::vector<std::string> languagesClientToServer;
  std::vector<std::string> languagesServerToClient;
  bool firstKexPacketFollows = false;
  uint32_t reserved = 0;

  bool operator==(const KexInit&) const = default;
};

// The whole message, message byte (20) included. The cookie is written as given.
Bytes encodeKexInit(const KexInit& init);
// Parses a whole KEXINIT message (message byte included); every field must be present, every name
// non-empty printable US-ASCII (RFC 4251 section 6), and the message consumed to its end.
base::Result<KexInit> parseKexInit(ByteView message);

struct NegotiatedAlgorithms {
  std::string kex;
  std::string hostKey;
  std::string cipherClientToServer;
  std::string cipherServerToClient;
  std::string macClientToServer;    // empty for an AEAD cipher
  std::string macServerToClient;
  std::string compressionClientToServer;
  std::string compressionServerToClient;
};

// Whether `name` is one of the markers a kex algorithm list carries to announce a protocol extension
// (ext-info, strict kex) rather than a key-exchange method.
bool isKexMarker(std::string_view name);

// Picks the algorithms. The markers ("ext-info-c", "ext-info-s", "kex-strict-*") never count as a
// key exchange. A direction whose cipher is AEAD gets an empty MAC and needs no MAC overlap;
// compression must overlap like everything else. Fails with "ssh: no common algorithm for <what>; client offered: [...], server
// offered: [...]" when a category has no overlap.
base::Result<NegotiatedAlgorithms> negotiateAlgorithms(const KexInit& client, const KexInit& server);

// Whether the peer's first guessed kex / host-key algorithm was wrong, so its guessed first kex
// packet must be ignored (RFC 4253 section 7.1): true unless both sides list the same kex algorithm
// first and the same host-key algorithm first. It compares the lists only; whether a guessed packet
// follows at all is the peer's firstKexPacketFollows.
bool guessWasWrong(const KexInit& client, const KexInit& server);

}  // namespace talvex::ssh
