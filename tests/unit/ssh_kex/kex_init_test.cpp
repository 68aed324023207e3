// The KEXINIT message: its exact encoding, round trips, and parsing of hostile input.
#include <gtest/gtest.h>

#include "ssh/kex/kex_init.h"
#include "ssh/wire/writer.h"

namespace talvex::ssh {
namespace {

// The cookie bytes are all distinct, the lists have different lengths and one is empty, the
// boolean is true, and reserved is non-zero. This way a misplaced field shows up in the encoding.
KexInit sampleInit() {
  KexInit init;
  for (size_t i = 0; i < init.cookie.size(); ++i) init.cookie[i] = uint8_t(0xa0 + i);
  init.kexAlgorithms = {"curve25519-sha256", "ext-info-c", "kex-strict-c-v00@openssh.com"};
  init.hostKeyAlgorithms = {"ssh-ed25519", "rsa-sha2-512"};
  init.ciphersClientToServer = {"chacha20-poly1305@openssh.com", "aes256-ctr"};
  init.ciphersServerToClient = {"aes128-ctr"};
  init.macsClientToServer = {"hmac-sha2-256-etm@openssh.com"};
  init.macsServerToClient = {"hmac-sha2-512", "hmac-sha1"};
  init.compressionClientToServer = {"none"};
  init.compressionServerToClient = {"none", "zlib@openssh.com"};
  init.languagesClientToServer = {};
  init.languagesServerToClient = {"en"};
  init.firstKexPacketFollows = true;
  init.reserved = 0x01020304;
  return init;
}

// Fields are compared one at a time, so a failure names the field that differs.
void expectSame(const KexInit& a, const KexInit& b) {
  EXPECT_EQ(a.cookie, b.cookie);
  EXPECT_EQ(a.kexAlgorithms, b.kexAlgorithms);
  EXPECT_EQ(a.hostKeyAlgorithms, b.hostKeyAlgorithms);
  EXPECT_EQ(a.ciphersClientToServer, b.ciphersClientToServer);
  EXPECT_EQ(a.ciphersServerToClient, b.ciphersServerToClient);
  EXPECT_EQ(a.macsClientToServer, b.macsClientToServer);
  EXPECT_EQ(a.macsServerToClient, b.macsServerToClient);
  EXPECT_EQ(a.compressionClientToServer, b.compressionClientToServer);
  EXPECT_EQ(a.compressionServerToClient, b.compressionServerToClient);
  EXPECT_EQ(a.languagesClientToServer, b.languagesClientToServer);
  EXPECT_EQ(a.languagesServerToClient, b.languagesServerToClient);
  EXPECT_EQ(a.firstKexPacketFollows, b.firstKexPacketFollows);
  EXPECT_EQ(a.reserved, b.reserved);
}

// The layout written out field by field: message byte, 16-byte cookie, ten name-lists in the order
// of RFC 4253 section 7.1, the boolean, the reserved uint32.
TEST(KexInit, EncodesFieldsInWireOrder) {
  const KexInit init = sampleInit();
  Writer expected;
  // 20 is the KEXINIT message number. Each name-list is written as one string joined with commas
  // and no spaces. The empty list becomes an empty string, and true becomes the byte 1.
  expected.byte(20).raw(ByteView(init.cookie));
  expected.string("curve25519-sha256,ext-info-c,kex-strict-c-v00@openssh.com")
      .string("ssh-ed25519,rsa-sha2-512")
      .string("chacha20-poly1305@openssh.com,aes256-ctr")
      .string("aes128-ctr")
      .string("hmac-sha2-256-etm@openssh.com")
      .string("hmac-sha2-512,hmac-sha1")
      .string("none")
      .string("none,zlib@openssh.com")
      .string("")
      .string("en")
      .byte(1)
      .u32(0x01020304);
  EXPECT_EQ(encodeKexInit(init), expected.bytes());
}

TEST(KexInit, RoundTrips) {
  // Both boolean values must survive the round trip.
  for (bool follows : {false, true}) {
    KexInit init = sampleInit();
    init.firstKexPacketFollows = follows;
    auto parsed = parseKexInit(encodeKexInit(init));
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
    expectSame(*parsed, init);
  }
}

TEST(KexInit, RefusesEveryTruncationAndTrailingBytes) {
  const Bytes message = encodeKexInit(sampleInit());
  // Every field is required, so every prefix must be refused, from empty up to one byte short.
  for (size_t length = 0; length < message.size(); ++length) {
    EXPECT_FALSE(parseKexInit(ByteView(message).first(length)).has_value()) << "truncated to " << length;
  }
  Bytes trailing = message;
  trailing.push_back(0);
  EXPECT_FALSE(parseKexInit(trailing).has_value());
}

TEST(KexInit, RefusesHostileFields) {
  // The cookie is zeroed, the other nine lists are "none", and the boolean and reserved are 0.
  // This leaves the first list as the only field that varies.
  auto withFirstList = [](std::string_view raw) {
    Writer w;
    w.byte(20).raw(Bytes(16, 0)).string(raw);
    for (int i = 0; i < 9; ++i) w.string("none");
    w.byte(0).u32(0);
    return w.take();
  };
  // Only the 17 bytes of the name follow the length, so any length above 17 reaches past the
  // message. 18 is one past the end, and the two huge values must be refused the same way.
  auto withLengthField = [](uint32_t length) {
    Writer w;
    w.byte(20).raw(Bytes(16, 0)).u32(length).raw(std::string_view("curve25519-sha256"));
    return w.take();
  };
  struct Case {
    std::string why;
    Bytes message;
  };
  Bytes wrongType = encodeKexInit(sampleInit());
  // Byte 0 is the message number; it is changed from 20 to 21.
  wrongType[0] = 21;
  // After the length cases, each case breaks name syntax in a single way: an empty name, a
  // misplaced comma, a control byte, a space, or a non-ASCII byte.
  const Case cases[] = {
      {"message type 21", wrongType},
      {"name-list length 2^32-1", withLengthField(0xffffffff)},
      {"name-list length 2^31", withLengthField(0x80000000)},
      {"name-list length one past the end", withLengthField(18)},
      {"empty name between commas", withFirstList("curve25519-sha256,,ext-info-c")},
      {"trailing comma", withFirstList("curve25519-sha256,")},
      {"leading comma", withFirstList(",curve25519-sha256")},
      {"control byte in a name", withFirstList("curve25519-sha256\n,x")},
      {"space in a name", withFirstList("curve25519 sha256")},
      {"non-ASCII name", withFirstList("curve\xc3\xa9")},
  };
  for (const auto& c : cases) EXPECT_FALSE(parseKexInit(c.message).has_value()) << c.why;

  // The same builder with a well-formed list parses, so the refusals above are the fields' doing.
  auto good = parseKexInit(withFirstList("curve25519-sha256,ext-info-c"));
  ASSERT_TRUE(good.has_value()) << good.error().message();
  // The list is split at its one comma into two names.
  EXPECT_EQ(good->kexAlgorithms, (std::vector<std::string>{"curve25519-sha256", "ext-info-c"}));
}

}  // namespace
}  // namespace talvex::ssh
