// Every key-exchange method run between a client object and a server object: both reach the same K
// and the same exchange hash through the real message encodings, and hostile peer values are refused.
#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/evp.h>

#include "ssh/kex/exchange_hash.h"
#include "ssh/kex/key_exchange.h"
#include "ssh/wire/reader.h"
#include "ssh/wire/writer.h"

namespace talvex::ssh {
namespace {

// Turns hex text into bytes two characters at a time. An odd trailing character is ignored,
// because the loop only runs while i+1 is inside the string. A pair that std::stoi cannot parse
// throws.
Bytes fromHex(std::string_view hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(uint8_t(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// Records a non-fatal failure naming the method when makeKeyExchange rejects the name, and returns
// nullptr in that case. Callers that dereference the result therefore rely on the name being
// supported.
std::unique_ptr<KeyExchange> make(std::string_view name) {
  auto kex = makeKeyExchange(name);
  EXPECT_TRUE(kex.has_value()) << name;
  return kex ? std::move(*kex) : nullptr;
}

// What each side knows after one exchange: the public values as it read them off the wire, and K.
struct SideView {
  // clientPublic is e and serverPublic is f, as this side holds them. The client keeps its own e
  // and the f it parsed. The server keeps the e it parsed and its own f.
  Bytes clientPublic;
  Bytes serverPublic;
  // K as returned by finish. BothSidesAgreeOnSecretAndExchangeHash reads it as one mpint that
  // fills the whole buffer.
  SecretBytes secret;
};

// Keeps both method objects alive after the exchange, because hashFor needs each side's own object
// to choose the hash.
struct ExchangeResult {
  std::unique_ptr<KeyExchange> client;
  std::unique_ptr<KeyExchange> server;
  SideView clientView;
  SideView serverView;
};

// Runs one exchange the way the messages carry it (message 30 from the client, 31 from the server,
// the values written with writePublic and read back with readPublic).
ExchangeResult runExchange(std::string_view name) {
  // Client and server are two independent objects made from the same name. Both views start empty
  // and are filled as each side finishes.
  ExchangeResult r{make(name), make(name), {}, {}};
  auto e = r.client->start();
  EXPECT_TRUE(e.has_value()) << e.error().message();

  // The init message is byte 30 followed by e in the method's own encoding. The server reads it
  // back through readPublic, and expectEnd checks that readPublic consumed exactly what
  // writePublic wrote.
  Writer init;
  init.byte(30);
  r.client->writePublic(init, *e);
  Reader initReader(init.bytes());
  EXPECT_EQ(*initReader.byte(), 30);
  auto eRead = r.server->readPublic(initReader);
  EXPECT_TRUE(eRead.has_value());
  EXPECT_TRUE(initReader.expectEnd().has_value());

  // The server starts only after reading e, in message order. It then derives K from e as it was
  // parsed, not from the client's copy.
  auto f = r.server->start();
  EXPECT_TRUE(f.has_value()) << f.error().message();
  auto serverSecret = r.server->finish(*eRead);
  EXPECT_TRUE(serverSecret.has_value()) << serverSecret.error().message();
  // Server's view: the parsed e copied into Bytes, its own f, and its K moved out of the result.
  r.serverView = {Bytes(eRead->begin(), eRead->end()), *f, std::move(*serverSecret)};

  // The reply mirrors the init: byte 31, then f written by the server and parsed by the client,
  // with nothing left over.
  Writer reply;
  reply.byte(31);
  r.server->writePublic(reply, *f);
  Reader replyReader(reply.bytes());
  EXPECT_EQ(*replyReader.byte(), 31);
  auto fRead = r.client->readPublic(replyReader);
  EXPECT_TRUE(fRead.has_value());
  EXPECT_TRUE(replyReader.expectEnd().has_value());
  // The client finishes with the parsed f, so each K depends on a value that went through the wire
  // encoding.
  auto clientSecret = r.client->finish(*fRead);
  EXPECT_TRUE(clientSecret.has_value()) << clientSecret.error().message();
  // The client records its own e, not a parsed copy. The hash comparison therefore also shows that
  // the server parsed e faithfully.
  r.clientView = {*e, Bytes(fRead->begin(), fRead->end()), std::move(*clientSecret)};
  return r;
}

// Fixed transcript fields shared by both sides, so the two hashes can differ only through the
// public values and K.
const std::string kClientVersion = "SSH-2.0-client_1.0";
const std::string kServerVersion = "SSH-2.0-server_1.0";
const Bytes kClientKexInit = {20, 1, 2, 3};
const Bytes kServerKexInit = {20, 4, 5, 6, 7};
// A length-prefixed string: four bytes holding 11, then the 11 characters of the key type.
const Bytes kHostKey = {0, 0, 0, 11, 's', 's', 'h', '-', 'e', 'd', '2', '5', '5', '1', '9'};

// Feeds exchangeHash the fixed fields plus this side's e, f and K. Each side passes its own
// object, so each side's choice of hash is exercised.
Bytes hashFor(const KeyExchange& method, const SideView& view) {
  return exchangeHash(method,
                      {kClientVersion, kServerVersion, kClientKexInit, kServerKexInit, kHostKey, view.clientPublic,
                       view.serverPublic},
                      view.secret);
}

// Runs once per name in supportedKeyExchanges; see the instantiation below.
class EveryMethod : public testing::TestWithParam<std::string> {};

TEST_P(EveryMethod, BothSidesAgreeOnSecretAndExchangeHash) {
  auto r = runExchange(GetParam());
  // Guards the comparison below, since two empty secrets would also compare equal.
  ASSERT_FALSE(r.clientView.secret.empty());
  EXPECT_TRUE(std::ranges::equal(r.clientView.secret.view(), r.serverView.secret.view()));

  // K is a well-formed minimal mpint filling the whole SecretBytes.
  Reader k(r.clientView.secret.view());
  // mpint reads one length-prefixed value, and atEnd confirms nothing follows it in K.
  auto magnitude = k.mpint();
  ASSERT_TRUE(magnitude.has_value());
  EXPECT_TRUE(k.atEnd());
  // An empty magnitude would mean K is zero, which the test does not accept.
  ASSERT_FALSE(magnitude->empty());
  // A leading zero byte is allowed only when the next byte has its top bit set. For example, 00 80
  // is minimal but 00 05 is not.
  if ((*magnitude)[0] == 0) {
    ASSERT_GE(magnitude->size(), 2u);
    EXPECT_NE((*magnitude)[1] & 0x80, 0) << "leading zero byte without the top bit set in the next";
  }

  Bytes clientHash = hashFor(*r.client, r.clientView);
  Bytes serverHash = hashFor(*r.server, r.serverView);
  // The digest length must match the method's hash, for example 32 bytes for SHA-256.
  EXPECT_EQ(clientHash.size(), size_t(EVP_MD_get_size(r.client->hash())));
  // Equal hashes show that both sides agree on e, f and K as well as on the hash function.
  EXPECT_EQ(clientHash, serverHash);

  // A second exchange of the same method gives fresh keys and so a different K.
  auto again = runExchange(GetParam());
  EXPECT_FALSE(std::ranges::equal(again.clientView.secret.view(), r.clientView.secret.view()));
}

TEST_P(EveryMethod, ObjectServesOneExchange) {
  auto kex = make(GetParam());
  // Thirty-two bytes of 9 are an arbitrary peer value. finish must refuse it because start has not
  // run yet.
  EXPECT_FALSE(kex->finish(Bytes(32, 9)).has_value()) << "finish before start";
  auto peer = make(GetParam());
  auto ours = kex->start();
  auto theirs = peer->start();
  // Needs real values from both objects, so that the one permitted finish below gets a genuine
  // peer value.
  ASSERT_TRUE(ours && theirs);
  // A second start is refused even after a successful first one.
  EXPECT_FALSE(kex->start().has_value()) << "second start";
  ASSERT_TRUE(kex->finish(*theirs).has_value());
  // The same peer value that just succeeded is refused on the second call.
  EXPECT_FALSE(kex->finish(*theirs).has_value()) << "second finish";
}

// Test names may hold only letters, digits and underscores. Every other character becomes '_', so
// "ecdh-sha2-nistp256" becomes "ecdh_sha2_nistp256".
INSTANTIATE_TEST_SUITE_P(Kex, EveryMethod, testing::ValuesIn(supportedKeyExchanges()),
                         [](const testing::TestParamInfo<std::string>& info) {
                           std::string name = info.param;
                           for (char& c : name) {
                             // Casts to unsigned char, since isalnum on a negative char value is
                             // undefined.
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return name;
                         });

TEST(KeyExchange, MethodsInPreferenceOrderWithTheirHashes) {
  struct Case {
    std::string name;
    int hashNid;
  };
  // Listed in the expected preference order. Comparing the whole vector also fails on any extra or
  // missing method.
  const Case cases[] = {
      {"curve25519-sha256", NID_sha256},
      {"curve25519-sha256@libssh.org", NID_sha256},
      {"ecdh-sha2-nistp256", NID_sha256},
      {"ecdh-sha2-nistp384", NID_sha384},
      {"ecdh-sha2-nistp521", NID_sha512},
      {"diffie-hellman-group16-sha512", NID_sha512},
      {"diffie-hellman-group14-sha256", NID_sha256},
      {"diffie-hellman-group14-sha1", NID_sha1},
  };
  std::vector<std::string> expectedOrder;
  for (const auto& c : cases) {
    expectedOrder.push_back(c.name);
    auto kex = make(c.name);
    EXPECT_EQ(kex->name(), c.name);
    // EVP_MD_get_type gives the digest's NID, which is compared with the expected hash per method.
    EXPECT_EQ(EVP_MD_get_type(kex->hash()), c.hashNid) << c.name;
  }
  EXPECT_EQ(supportedKeyExchanges(), expectedOrder);
  // A name outside the list, and the empty name, both yield no object.
  EXPECT_FALSE(makeKeyExchange("diffie-hellman-group1-sha1").has_value());
  EXPECT_FALSE(makeKeyExchange("").has_value());
}

// The exchange hash laid out by hand from RFC 4253 section 8 / RFC 5656 section 4: the string and
// mpint forms of the public values, K last.
TEST(KeyExchange, ExchangeHashFollowsTheRfcLayout) {
  // One method each for X25519, ECDH and finite-field DH covers all three encodings of the public
  // values.
  for (std::string name : {"curve25519-sha256", "ecdh-sha2-nistp384", "diffie-hellman-group14-sha256"}) {
    auto r = runExchange(name);
    // DH methods place e and f in the hash as mpints; the curve methods place them as strings.
    const bool dh = name.starts_with("diffie-hellman");
    Writer expected;
    expected.string(kClientVersion).string(kServerVersion).string(kClientKexInit).string(kServerKexInit).string(kHostKey);
    if (dh) {
      // The views hold bare magnitudes, as readPublic returns them, so mpintUnsigned adds any
      // needed leading zero and the length.
      expected.mpintUnsigned(r.clientView.clientPublic).mpintUnsigned(r.clientView.serverPublic);
    } else {
      expected.string(r.clientView.clientPublic).string(r.clientView.serverPublic);
    }
    // K is appended raw because finish already returns it in mpint form.
    expected.raw(r.clientView.secret.view());
    Bytes digest(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    // One-shot digest with the method's own hash. length is set to the real output size, and the
    // buffer is trimmed to it.
    ASSERT_EQ(EVP_Digest(expected.bytes().data(), expected.size(), digest.data(), &length, r.client->hash(), nullptr), 1);
    digest.resize(length);
    EXPECT_EQ(hashFor(*r.client, r.clientView), digest) << name;
  }
}

// A peer's mpint may arrive with leading zero bytes; readPublic hands back the bare magnitude, so
// the exchange hash re-encodes the value minimally whatever the peer's encoding was.
TEST(KeyExchange, DhPublicValueReadsAsBareMagnitude) {
  auto kex = make("diffie-hellman-group14-sha256");
  struct Case {
    Bytes wire;
    Bytes magnitude;
    Bytes reencoded;
  };
  // First case: 00 80 01 reads as 80 01 and is re-encoded with its zero byte, since 0x80 has the
  // top bit set. Second case: 00 00 05 reads as 05 and is re-encoded with length 1. Third case: an
  // already minimal value round-trips unchanged.
  const Case cases[] = {
      {{0, 0, 0, 3, 0x00, 0x80, 0x01}, {0x80, 0x01}, {0, 0, 0, 3, 0x00, 0x80, 0x01}},
      {{0, 0, 0, 3, 0x00, 0x00, 0x05}, {0x05}, {0, 0, 0, 1, 0x05}},
      {{0, 0, 0, 2, 0x12, 0x34}, {0x12, 0x34}, {0, 0, 0, 2, 0x12, 0x34}},
  };
  for (const auto& c : cases) {
    Reader reader(c.wire);
    auto value = kex->readPublic(reader);
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(Bytes(value->begin(), value->end()), c.magnitude);
    Writer writer;
    kex->writePublic(writer, *value);
    EXPECT_EQ(writer.bytes(), c.reencoded);
  }
  // A one-byte mpint 0x80 has its top bit set, making it negative, so readPublic refuses it.
  Bytes negative = {0, 0, 0, 1, 0x80};
  Reader reader(negative);
  EXPECT_FALSE(kex->readPublic(reader).has_value());
}

// --- hostile peer values ---

struct HostileCase {
  // The method to build. value is handed straight to finish, bypassing readPublic. why labels the
  // failure message.
  std::string method;
  Bytes value;
  std::string why;
};

// Each case gets a fresh object and a successful start, so a refusal comes from the peer value and
// not from call order.
void expectRefused(const std::vector<HostileCase>& cases) {
  for (const auto& c : cases) {
    auto kex = make(c.method);
    ASSERT_TRUE(kex->start().has_value());
    auto k = kex->finish(c.value);
    EXPECT_FALSE(k.has_value()) << c.method << ": " << c.why;
  }
}

TEST(KeyExchange, X25519RefusesBadPeerKeys) {
  // Points of small order on Curve25519 or its twist, and their non-canonical encodings: each gives
  // an all-zero X25519 output whatever our private key.
  const char* lowOrder[] = {
      "0000000000000000000000000000000000000000000000000000000000000000",
      "0100000000000000000000000000000000000000000000000000000000000000",
      "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
      "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
  };
  // Both curve25519 names get the same cases. Wrong lengths beside 32 bytes, including empty, must
  // also be refused.
  std::vector<HostileCase> cases;
  for (std::string method : {"curve25519-sha256", "curve25519-sha256@libssh.org"}) {
    // The point's hex is added to the message, so a failure names the exact value.
    for (const char* point : lowOrder) cases.push_back({method, fromHex(point), std::string("low-order point ") + point});
    cases.push_back({method, Bytes(31, 9), "31 bytes"});
    cases.push_back({method, Bytes(33, 9), "33 bytes"});
    cases.push_back({method, Bytes(), "empty"});
  }
  expectRefused(cases);
}

TEST(KeyExchange, EcdhRefusesBadPeerPoints) {
  struct Curve {
    std::string method;
    size_t field;
  };
  // Bytes per coordinate. An uncompressed point is 0x04, x, y, for example 65 bytes for P-256.
  const Curve curves[] = {{"ecdh-sha2-nistp256", 32}, {"ecdh-sha2-nistp384", 48}, {"ecdh-sha2-nistp521", 66}};
  std::vector<HostileCase> cases;
  for (const auto& curve : curves) {
    // An honest public value from start is the base that the mutations below alter.
    auto honest = make(curve.method)->start();
    ASSERT_TRUE(honest.has_value());
    ASSERT_EQ(honest->size(), 1 + 2 * curve.field);

    Bytes offCurve = *honest;
    offCurve.back() ^= 1;  // (x, y^1) cannot also satisfy y^2 = x^3 + ax + b
    cases.push_back({curve.method, offCurve, "point not on the curve"});

    // The compressed form is 0x02 or 0x03, chosen by y's low bit, followed by x alone. The valid
    // point in this form must still be refused.
    Bytes compressed(honest->begin(), honest->begin() + 1 + curve.field);
    compressed[0] = 0x02 | (honest->back() & 1);
    cases.push_back({curve.method, compressed, "compressed form of a valid point"});

    Bytes wrongPrefix = *honest;
    wrongPrefix[0] = 0x06;  // hybrid form
    cases.push_back({curve.method, wrongPrefix, "hybrid prefix"});

    // Both coordinates are zero behind the uncompressed prefix.
    Bytes zero(1 + 2 * curve.field, 0);
    zero[0] = 0x04;
    cases.push_back({curve.method, zero, "(0, 0)"});

    // All-0xff coordinates lie at or above the field prime, so they are not field elements.
    Bytes large(1 + 2 * curve.field, 0xff);
    large[0] = 0x04;
    cases.push_back({curve.method, large, "coordinates beyond the field"});

    cases.push_back({curve.method, Bytes(honest->begin(), honest->end() - 1), "one byte short"});
    Bytes longer = *honest;
    longer.push_back(0);
    cases.push_back({curve.method, longer, "one byte long"});
    // The single byte 0x00 is the encoding of the point at infinity.
    cases.push_back({curve.method, Bytes{0x00}, "point at infinity"});
    cases.push_back({curve.method, Bytes(), "empty"});
  }
  expectRefused(cases);
}

// Big-endian magnitude without leading zeros. Zero gives an empty buffer, since BN_num_bytes
// returns 0 for it.
Bytes bnBytes(const BIGNUM* n) {
  Bytes out(BN_num_bytes(n));
  BN_bn2bin(n, out.data());
  return out;
}

TEST(KeyExchange, DhRefusesPeerValuesOutsideTheGroup) {
  struct Group {
    std::string method;
    BIGNUM* (*prime)(BIGNUM*);
  };
  // Both group14 methods share the 2048-bit prime; group16 uses the 4096-bit one.
  const Group groups[] = {
      {"diffie-hellman-group14-sha1", BN_get_rfc3526_prime_2048},
      {"diffie-hellman-group14-sha256", BN_get_rfc3526_prime_2048},
      {"diffie-hellman-group16-sha512", BN_get_rfc3526_prime_4096},
  };
  std::vector<HostileCase> cases;
  for (const auto& group : groups) {
    // Each group's prime is freed by BN_free when the unique_ptr leaves scope.
    std::unique_ptr<BIGNUM, decltype(&BN_free)> p(group.prime(nullptr), BN_free);
    // Returns the bytes of p plus delta, computed with word-sized add or subtract on a copy of p.
    auto offset = [&](long delta) {
      std::unique_ptr<BIGNUM, decltype(&BN_free)> v(BN_dup(p.get()), BN_free);
      if (delta < 0) BN_sub_word(v.get(), static_cast<BN_ULONG>(-delta));
      else BN_add_word(v.get(), static_cast<BN_ULONG>(delta));
      return bnBytes(v.get());
    };
    // Eight bytes longer than p, so it exceeds p whatever its contents.
    Bytes huge(BN_num_bytes(p.get()) + 8, 0x7f);
    // Zero appears both as an empty magnitude and as a single zero byte. With 1, p-1, p, p+1 and
    // huge, the refusals cover both ends of the range; 2 is accepted below.
    cases.push_back({group.method, Bytes(), "f = 0"});
    cases.push_back({group.method, Bytes{0x00}, "f = 0 with a leading zero"});
    cases.push_back({group.method, Bytes{0x01}, "f = 1"});
    cases.push_back({group.method, offset(-1), "f = p-1"});
    cases.push_back({group.method, offset(0), "f = p"});
    cases.push_back({group.method, offset(1), "f = p+1"});
    cases.push_back({group.method, huge, "f far beyond p"});
  }
  expectRefused(cases);

  // The edge of the permitted range: f = 2 (the generator itself) is a legitimate value.
  auto kex = make("diffie-hellman-group14-sha256");
  ASSERT_TRUE(kex->start().has_value());
  EXPECT_TRUE(kex->finish(Bytes{0x02}).has_value());
}

}  // namespace
}  // namespace talvex::ssh
