// Fuzzes the binary packet decoder of every packet suite, with fixed keys, in two ways chosen by the
// input's second byte:
// - raw: the rest of the input is what a peer sent; readLength, wireSize and open run over it packet
//   after packet the way the transport calls them, until a packet is refused or the bytes run out;
// - round trip: the rest is a list of payloads (each a big-endian uint16 length and its bytes). They
//   are sealed, one bit of the sealed stream may be flipped, and the stream is opened again through
//   PacketOpener in chunks of an input-chosen size. Every packet opened must be the payload sealed at
//   its place; under keys, a flipped bit must never let an altered packet through.
// The first byte picks the suite.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "fuzz_support.h"
#include "ssh/cipher/packet_cipher.h"
#include "ssh/transport/packet_stream.h"
#include "ssh/transport/transport.h"
#include "ssh/wire/reader.h"

using namespace talvex;

namespace {

struct Suite {
  const char* cipher;  // null: the "none" cipher of the first key exchange
  const char* mac;
};

constexpr Suite kSuites[] = {
    {nullptr, nullptr},
    {"chacha20-poly1305@openssh.com", ""},
    {"aes128-gcm@openssh.com", ""},
    {"aes256-gcm@openssh.com", ""},
    {"aes128-ctr", "hmac-sha2-256-etm@openssh.com"},
    {"aes256-ctr", "hmac-sha2-512-etm@openssh.com"},
    {"aes192-ctr", "hmac-sha2-256"},
    {"aes128-ctr", "hmac-sha1"},
    {"aes256-ctr", "hmac-sha2-512"},
};

std::unique_ptr<ssh::PacketCipher> makeCipher(const Suite& suite, ssh::CipherDirection direction) {
  if (suite.cipher == nullptr) return ssh::makeNoneCipher();
  auto cipher = ssh::makePacketCipher(suite.cipher, suite.mac, fuzz::fixedKeys(suite.cipher, suite.mac, 7), direction);
  fuzz::check(cipher.has_value(), "making a supported suite");
  return std::move(*cipher);
}

void decodeRaw(const Suite& suite, ssh::ByteView input) {
  auto cipher = makeCipher(suite, ssh::CipherDirection::Open);
  ssh::Bytes wire(input.begin(), input.end());
  size_t offset = 0;
  for (uint32_t sequence = 0;; ++sequence) {
    std::span<uint8_t> rest(wire.data() + offset, wire.size() - offset);
    if (rest.size() < cipher->lengthFieldSize()) return;
    auto length = cipher->readLength(sequence, rest.first(cipher->lengthFieldSize()));
    if (!length) return;
    fuzz::check(*length <= ssh::kMaxIncomingPacketLength, "readLength accepted an oversized packet");
    size_t size = cipher->wireSize(*length);
    if (rest.size() < size) return;
    auto payload = cipher->open(sequence, rest.first(size));
    if (!payload) return;
    fuzz::check(payload->data() >= rest.data() && payload->data() + payload->size() <= rest.data() + size,
                "payload outside its packet");
    offset += size;
  }
}

void roundTrip(const Suite& suite, ssh::ByteView input) {
  ssh::Reader in(input);
  auto flipAt = in.u32();
  auto chunkByte = in.byte();
  if (!flipAt || !chunkByte) return;
  std::vector<ssh::Bytes> payloads;
  while (!in.atEnd() && payloads.size() < 64) {
    ssh::ByteView payload = fuzz::nextRecord(in);
    payloads.emplace_back(payload.begin(), payload.end());
  }

  ssh::PacketSealer sealer;
  sealer.setCipher(makeCipher(suite, ssh::CipherDirection::Seal));
  ssh::Bytes wire;
  std::vector<size_t> ends;  // where each sealed packet ends in `wire`
  for (const ssh::Bytes& payload : payloads) {
    sealer.seal(payload, wire);
    ends.push_back(wire.size());
  }

  // The flip position counts bits; anything past the stream means no flip.
  size_t flippedPacket = payloads.size();
  if (size_t bit = *flipAt; bit / 8 < wire.size()) {
    wire[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    flippedPacket = static_cast<size_t>(std::upper_bound(ends.begin(), ends.end(), bit / 8) - ends.begin());
  }

  ssh::PacketOpener opener;
  opener.setCipher(makeCipher(suite, ssh::CipherDirection::Open));
  const size_t chunk = *chunkByte == 0 ? wire.size() : *chunkByte;
  ssh::Bytes buffer;
  size_t fed = 0;
  size_t opened = 0;
  while (fed < wire.size()) {
    size_t n = std::min(chunk, wire.size() - fed);
    buffer.insert(buffer.end(), wire.begin() + fed, wire.begin() + fed + n);
    fed += n;
    while (true) {
      size_t consumed = 0;
      auto packet = opener.open(buffer, consumed);
      if (!packet) {
        fuzz::check(opened >= flippedPacket, "an intact packet was refused");
        return;
      }
      if (!*packet) break;
      // Without keys a flipped bit legitimately changes what follows it, even how many packets.
      const bool mustMatch = suite.cipher != nullptr || opened < flippedPacket;
      if (mustMatch) {
        fuzz::check(opened < payloads.size(), "more packets opened than sealed");
        fuzz::check(std::ranges::equal((*packet)->payload, payloads[opened]),
                    "an opened packet differs from the one sealed");
      }
      buffer.erase(buffer.begin(), buffer.begin() + consumed);
      ++opened;
    }
  }
  if (flippedPacket == payloads.size()) fuzz::check(opened == payloads.size(), "a sealed packet went missing");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const Suite& suite = kSuites[data[0] % std::size(kSuites)];
  ssh::ByteView rest(data + 2, size - 2);
  if (data[1] & 1) {
    roundTrip(suite, rest);
  } else {
    decodeRaw(suite, rest);
  }
  return 0;
}
