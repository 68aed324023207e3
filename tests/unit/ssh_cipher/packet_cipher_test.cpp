// Every packet suite, cipher by MAC: round trips at the sizes that stress padding and block edges,
// agreement with an independent construction in both directions, and the hostile inputs a peer or
// an attacker on the path can send — flipped bits, replayed or dropped packets, impossible lengths
// and paddings — each of which must end in an error, never in a payload.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "reference_protection.h"
#include "suite_cases.h"

namespace talvex::ssh::testing {
namespace {

constexpr uint32_t kMax = kMaxIncomingPacketLength;

uint32_t readU32(ByteView at) {
  return (uint32_t{at[0]} << 24) | (uint32_t{at[1]} << 16) | (uint32_t{at[2]} << 8) | uint32_t{at[3]};
}

// Reads one packet from `stream` as the transport will: the length field alone first, then exactly
// wireSize() bytes. A stream shorter than that is topped up with zeros, as if the peer sent more.
base::Result<Bytes> receive(PacketCipher& opener, uint32_t sequence, Bytes stream) {
  stream.resize(std::max(stream.size(), opener.lengthFieldSize()));
  auto length = opener.readLength(sequence, ByteView(stream).first(opener.lengthFieldSize()));
  if (!length) return std::unexpected(length.error());
  stream.resize(opener.wireSize(*length));
  auto payload = opener.open(sequence, stream);
  if (!payload) return std::unexpected(payload.error());
  EXPECT_TRUE(payload->data() >= stream.data() && payload->data() + payload->size() <= stream.data() + stream.size())
      << "the payload must be a view into the packet";
  return Bytes(payload->begin(), payload->end());
}

// A plaintext packet laid out by hand: the given length and padding_length fields followed by body.
Bytes plainPacket(uint32_t lengthField, uint8_t paddingField, ByteView rest) {
  Bytes plain(5 + rest.size());
  for (int i = 0; i < 4; ++i) plain[i] = static_cast<uint8_t>(lengthField >> (24 - 8 * i));
  plain[4] = paddingField;
  std::copy(rest.begin(), rest.end(), plain.begin() + 5);
  return plain;
}

// The packet a well-behaved peer sends for `payload`, with `padding` random padding bytes.
Bytes peerPacket(ByteView payload, size_t padding) {
  Bytes rest(payload.begin(), payload.end());
  Bytes pad = randomBytes(padding);
  rest.insert(rest.end(), pad.begin(), pad.end());
  return plainPacket(static_cast<uint32_t>(1 + payload.size() + padding), static_cast<uint8_t>(padding), rest);
}

// What a peer checks of the framing we produce (RFC 4253 section 6).
void expectWellFramed(const Suite& suite, const Bytes& plain, ByteView payload) {
  ASSERT_GE(plain.size(), 5u);
  uint32_t length = readU32(plain);
  uint8_t padding = plain[4];
  EXPECT_EQ(length, plain.size() - 4);
  EXPECT_GE(padding, 4);
  ASSERT_EQ(1 + payload.size() + padding, length);
  EXPECT_EQ((length + (suite.lengthAligned() ? 4 : 0)) % suite.block(), 0u);
  EXPECT_TRUE(std::equal(payload.begin(), payload.end(), plain.begin() + 5));
}

class EverySuite : public ::testing::TestWithParam<Suite> {
 protected:
  const Suite& suite() const { return GetParam(); }
  std::unique_ptr<PacketCipher> sealer(const DirectionKeys& keys) const {
    return makeSuite(suite(), keys, CipherDirection::Seal);
  }
  std::unique_ptr<PacketCipher> opener(const DirectionKeys& keys) const {
    return makeSuite(suite(), keys, CipherDirection::Open);
  }
  // The smallest and largest packet_length a peer may send for this suite.
  uint32_t smallestLength() const { return suite().lengthAligned() ? 12 : static_cast<uint32_t>(suite().block()); }
  uint32_t largestLength() const { return suite().lengthAligned() ? kMax - 4 : kMax; }
};

class ProtectedSuite : public EverySuite {};

TEST_P(EverySuite, RoundTripsAndAgreesWithAnIndependentConstruction) {
  std::random_device device;
  unsigned seed = device();
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937 random(seed);
  const size_t sizes[] = {0, 1, 15, 16, 17, 32767, 35000, std::uniform_int_distribution<size_t>(0, 35000)(random)};

  DirectionKeys keys = randomKeys(suite());
  auto ours = sealer(keys);
  auto oursOpen = opener(keys);
  auto peersOpen = opener(keys);
  ReferenceProtection peerReceives(suite(), keys);
  ReferenceProtection peerSends(suite(), keys);
  ASSERT_TRUE(ours && oursOpen && peersOpen);

  // Sequence numbers start just below 2^32 so the run crosses the wrap to 0.
  uint32_t sequence = 0xfffffffc;
  for (size_t size : sizes) {
    SCOPED_TRACE(::testing::Message() << "payload " << size << ", sequence " << sequence);
    Bytes payload = randomBytes(size);

    Bytes out = {0xaa, 0xbb};  // seal appends
    ours->seal(sequence, payload, out);
    ASSERT_EQ(out[0], 0xaa);
    ASSERT_EQ(out[1], 0xbb);
    Bytes wire(out.begin() + 2, out.end());

    auto opened = receive(*oursOpen, sequence, wire);
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    EXPECT_EQ(*opened, payload);

    auto plain = peerReceives.unprotect(sequence, wire);
    ASSERT_TRUE(plain.has_value()) << "an independent peer rejects the packet";
    expectWellFramed(suite(), *plain, payload);

    // A peer may pad more than needed; a block beyond the minimum must be accepted.
    size_t aligned = 1 + size + (suite().lengthAligned() ? 4 : 0);
    size_t padding = suite().block() - aligned % suite().block() + suite().block();
    auto fromPeer = receive(*peersOpen, sequence, peerSends.protect(sequence, peerPacket(payload, padding)));
    ASSERT_TRUE(fromPeer.has_value()) << fromPeer.error().message();
    EXPECT_EQ(*fromPeer, payload);
    ++sequence;
  }
}

TEST_P(EverySuite, HostileLengthsFailCleanly) {
  struct Case {
    uint64_t length;
    bool acceptable;
  };
  const Case cases[] = {
      {0, false},
      {1, false},
      {4, false},
      {5, false},
      {smallestLength(), true},
      {smallestLength() + 1, false},
      {largestLength(), true},
      {kMax, kMax == largestLength()},
      {kMax + 1, false},
      {largestLength() + suite().block(), false},
      {uint64_t{1} << 31, false},
      {0xffffffff, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "packet_length " << c.length);
    DirectionKeys keys = randomKeys(suite());
    ReferenceProtection peer(suite(), keys);
    auto ours = opener(keys);
    ASSERT_TRUE(ours);
    Bytes wire = peer.protect(0, plainPacket(static_cast<uint32_t>(c.length), 4, randomBytes(59)));

    auto length = ours->readLength(0, ByteView(wire).first(ours->lengthFieldSize()));
    ASSERT_EQ(length.has_value(), c.acceptable) << (length ? "accepted" : length.error().message());
    if (!length) {
      EXPECT_TRUE(length.error().message().starts_with("ssh: packet length ")) << length.error().message();
      continue;
    }
    if (suite().isNone()) continue;
    // The length is plausible but the rest is not what was authenticated.
    wire.resize(ours->wireSize(*length));
    auto payload = ours->open(0, wire);
    ASSERT_FALSE(payload.has_value());
    EXPECT_EQ(payload.error().message(), "ssh: MAC error");
  }
}

TEST_P(EverySuite, HostilePaddingFailsCleanlyEvenUnderAValidMac) {
  uint32_t length = smallestLength() + static_cast<uint32_t>(suite().block());
  struct Case {
    unsigned padding;
    bool acceptable;
  };
  const Case cases[] = {
      {0, false}, {3, false}, {4, true}, {length - 1, true} /* empty payload */, {length, false}, {255, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "packet_length " << length << ", padding_length " << c.padding);
    DirectionKeys keys = randomKeys(suite());
    ReferenceProtection peer(suite(), keys);
    auto ours = opener(keys);
    ASSERT_TRUE(ours);
    Bytes plain = plainPacket(length, static_cast<uint8_t>(c.padding), randomBytes(length - 1));
    auto payload = receive(*ours, 0, peer.protect(0, plain));
    ASSERT_EQ(payload.has_value(), c.acceptable) << (payload ? "accepted" : payload.error().message());
    if (payload) {
      EXPECT_EQ(*payload, Bytes(plain.begin() + 5, plain.end() - c.padding));
    } else {
      EXPECT_TRUE(payload.error().message().starts_with("ssh: padding length ")) << payload.error().message();
    }
  }
}

TEST_P(ProtectedSuite, AFlippedBitAnywhereNeverYieldsThePayload) {
  DirectionKeys keys = randomKeys(suite());
  Bytes payload = randomBytes(40);
  Bytes wire;
  sealer(keys)->seal(3, payload, wire);
  for (size_t bit = 0; bit < wire.size() * 8; ++bit) {
    SCOPED_TRACE(::testing::Message() << "bit " << bit << " of " << wire.size() * 8);
    Bytes flipped = wire;
    flipped[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    auto ours = opener(keys);
    ASSERT_TRUE(ours);
    auto result = receive(*ours, 3, flipped);
    ASSERT_FALSE(result.has_value()) << "a corrupted packet was accepted";
    const std::string& message = result.error().message();
    EXPECT_TRUE(message == "ssh: MAC error" || message.starts_with("ssh: packet length ")) << message;
  }
}

// AES-GCM leaves the sequence number out: its invocation counter binds the order instead, which
// ADroppedPacketFailsTheNextOne shows.
class SequenceBoundSuite : public EverySuite {};

TEST_P(SequenceBoundSuite, AWrongSequenceNumberFails) {
  DirectionKeys keys = randomKeys(suite());
  Bytes wire;
  sealer(keys)->seal(7, randomBytes(100), wire);
  auto ours = opener(keys);
  auto result = receive(*ours, 8, wire);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().message() == "ssh: MAC error" || result.error().message().starts_with("ssh: packet length "))
      << result.error().message();
}

TEST_P(ProtectedSuite, ADroppedPacketFailsTheNextOne) {
  DirectionKeys keys = randomKeys(suite());
  auto ours = sealer(keys);
  Bytes first, second;
  ours->seal(0, randomBytes(100), first);
  ours->seal(1, randomBytes(100), second);
  // The receiver never saw the first packet, so it takes the second one for packet 0.
  auto result = receive(*opener(keys), 0, second);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().message() == "ssh: MAC error" || result.error().message().starts_with("ssh: packet length "))
      << result.error().message();
}

std::string suiteName(const ::testing::TestParamInfo<Suite>& info) { return info.param.testName(); }

INSTANTIATE_TEST_SUITE_P(Suites, EverySuite, ::testing::ValuesIn(allSuites()), suiteName);
INSTANTIATE_TEST_SUITE_P(Suites, ProtectedSuite, ::testing::ValuesIn(protectedSuites()), suiteName);
INSTANTIATE_TEST_SUITE_P(Suites, SequenceBoundSuite, ::testing::ValuesIn([] {
                           auto suites = protectedSuites();
                           std::erase_if(suites, [](const Suite& s) { return s.isGcm(); });
                           return suites;
                         }()),
                         suiteName);

}  // namespace
}  // namespace talvex::ssh::testing
