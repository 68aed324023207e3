// Sealing and opening packets under a direction's current key, with its sequence number and usage.
#include "ssh/transport/packet_stream.h"

namespace talvex::ssh {

void PacketSealer::seal(ByteView payload, Bytes& out) {
  // Usage counts how much `out` grew, so it measures the sealed wire size whatever `out` already
  // held.
  size_t before = out.size();
  cipher_->seal(sequence_, payload, out);
  // The uint32_t sequence wraps to 0 after 2^32 packets.
  ++sequence_;
  ++usage_.packets;
  usage_.bytes += out.size() - before;
}

void PacketSealer::setCipher(std::unique_ptr<PacketCipher> cipher) {
  cipher_ = std::move(cipher);
  // The sequence number carries over; only resetSequence() restarts it.
  usage_ = {};
}

base::Result<std::optional<PacketOpener::Packet>> PacketOpener::open(std::span<uint8_t> buffer, size_t& consumed) {
  consumed = 0;
  // The length is read once per packet and kept, so calls that return nullopt for lack of body
  // bytes do not read it again.
  if (!pendingLength_) {
    if (buffer.size() < cipher_->lengthFieldSize()) return std::nullopt;
    auto length = cipher_->readLength(sequence_, buffer.first(cipher_->lengthFieldSize()));
    if (!length) return std::unexpected(length.error());
    pendingLength_ = *length;
  }
  size_t wire = cipher_->wireSize(*pendingLength_);
  if (buffer.size() < wire) return std::nullopt;
  auto payload = cipher_->open(sequence_, buffer.first(wire));
  if (!payload) return std::unexpected(payload.error());
  // It is cleared only after a successful open.
  pendingLength_.reset();
  consumed = wire;
  // The payload views `buffer` and is valid only while those bytes stay unchanged.
  Packet packet{*payload, sequence_};
  ++sequence_;
  ++usage_.packets;
  usage_.bytes += wire;
  return packet;
}

void PacketOpener::setCipher(std::unique_ptr<PacketCipher> cipher) {
  cipher_ = std::move(cipher);
  usage_ = {};
  // Any cipher set here counts as keyed, including the first negotiated one.
  keyed_ = true;
}

}  // namespace talvex::ssh
