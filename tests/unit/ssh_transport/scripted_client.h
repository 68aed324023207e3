// A client written out step by step from the kex module's pieces, for driving a server engine
// where a well-behaved client never goes: guessed kex packets, packets sealed under a chosen
// sequence number, messages at the wrong moment. It checks the server's host-key signature itself,
// so a completed handshake proves the server computed the exchange from what this client sent.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ssh/cipher/packet_cipher.h"
#include "ssh/transport/packet_stream.h"
#include "ssh/transport/transport.h"

namespace talvex::ssh::testing {

struct ScriptedKex {
  std::vector<std::string> kex = {"curve25519-sha256"};
  bool strict = true;
  bool extInfo = true;
  // Sets first_kex_packet_follows and sends this packet right after our KEXINIT.
  std::optional<Bytes> guessedPacket{};
};

class ScriptedClient {
 public:
  explicit ScriptedClient(Transport& server) : server_(server) {}

  // Hands raw bytes to the server.
  base::Result<void> sendRaw(ByteView bytes) { return server_.receive(bytes); }
  // Seals `payload` under our current key with our next sequence number, or `sequence` when given.
  base::Result<void> sendPacket(ByteView payload, std::optional<uint32_t> sequence = std::nullopt);
  // The server's next packet; fails when its output holds no whole packet.
  base::Result<Bytes> readPacket();

  // Identification, KEXINIT (and a guessed packet), KEXDH_INIT, the server's reply checked, and
  // NEWKEYS both ways. Returns the first failure, from the server or from our checks.
  base::Result<void> handshake(const ScriptedKex& options);
  // Our identification line and KEXINIT only.
  base::Result<void> sendKexInit(const ScriptedKex& options);

  uint32_t sendSequence() const { return sendSequence_; }

 private:
  base::Result<void> readServerVersion();

  Transport& server_;
  std::unique_ptr<PacketCipher> sealer_ = makeNoneCipher();
  uint32_t sendSequence_ = 0;
  PacketOpener opener_;
  Bytes inbound_;
  std::string serverVersion_;
  Bytes ourKexInit_;
  KexInit ourInit_;
};

}  // namespace talvex::ssh::testing
