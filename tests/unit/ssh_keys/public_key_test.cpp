// Public-key blobs: the text forms against values computed elsewhere (Python's hashlib, ssh-keygen),
// and blobs no peer should get past the parser: truncated at every length, with trailing bytes,
// with hostile lengths, and with fields that are well-formed but wrong for the key type.
#include <gtest/gtest.h>

#include <openssl/core_names.h>

#include "openssl_test_keys.h"
#include "ssh/keys/private_key.h"
#include "ssh/keys/public_key.h"
#include "ssh/wire/reader.h"
#include "ssh/wire/writer.h"

namespace talvex::ssh {
namespace {

using testkeys::fromHex;
using testkeys::Kind;

Bytes blobOf(Kind kind) {
  auto signer = parsePrivateKey(testkeys::pem(testkeys::key(kind), "PrivateKeyInfo"));
  EXPECT_TRUE(signer.has_value());
  return signer ? (*signer)->publicKey()->blob() : Bytes();
}

// The fields of a blob after its type name.
Bytes fieldsOf(const Bytes& blob) {
  Reader r(blob);
  (void)r.string();
  return Bytes(r.rest().begin(), r.rest().end());
}

// Every kind of blob we parse, certificates aside (certificate_test.cpp has those).
std::vector<Bytes> everyKindOfBlob() {
  std::vector<Bytes> blobs;
  for (Kind kind : testkeys::kAllKinds) blobs.push_back(blobOf(kind));
  Writer skEd25519;
  skEd25519.string("sk-ssh-ed25519@openssh.com").raw(fieldsOf(blobOf(Kind::Ed25519))).string("ssh:");
  blobs.push_back(skEd25519.take());
  Writer skEcdsa;
  skEcdsa.string("sk-ecdsa-sha2-nistp256@openssh.com").raw(fieldsOf(blobOf(Kind::EcdsaP256))).string("ssh:");
  blobs.push_back(skEcdsa.take());
  return blobs;
}

TEST(PublicKey, TextFormsMatchOpenSSH) {
  // The RFC 8032 test 1 key; expected values from Python's hashlib/base64 and `ssh-keygen -l`.
  Writer blob;
  blob.string("ssh-ed25519").string(fromHex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"));
  auto key = parsePublicKey(blob.bytes());
  ASSERT_TRUE(key.has_value()) << key.error().message();
  EXPECT_EQ((*key)->type(), "ssh-ed25519");
  EXPECT_EQ((*key)->blob(), blob.bytes());
  EXPECT_EQ(fingerprintSha256(**key), "SHA256:bbXpuKG6zhzdmnxq256TlqzFBzRl2f6OOg722cYNbU8");
  EXPECT_EQ(authorizedKeyText(**key),
            "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAINdamAGCsQq31Uv+08lkBzoO4XLz2qYjJa8CGmj3B1Ea");
}

TEST(PublicKey, SameKeyComparesKeyMaterial) {
  auto a = parsePublicKey(blobOf(Kind::Ed25519));
  auto b = parsePublicKey(blobOf(Kind::Ed25519));
  auto c = parsePublicKey(blobOf(Kind::Rsa));
  ASSERT_TRUE(a && b && c);
  EXPECT_TRUE(sameKey(**a, **b));
  EXPECT_FALSE(sameKey(**a, **c));
}

TEST(PublicKey, EveryKindRoundTripsAndEveryTruncationFails) {
  for (const Bytes& blob : everyKindOfBlob()) {
    auto key = parsePublicKey(blob);
    ASSERT_TRUE(key.has_value()) << key.error().message();
    EXPECT_EQ((*key)->blob(), blob);
    SCOPED_TRACE((*key)->type());
    for (size_t length = 0; length < blob.size(); ++length) {
      EXPECT_FALSE(parsePublicKey(ByteView(blob).first(length)).has_value()) << "length " << length;
    }
    Bytes trailing = blob;
    trailing.push_back(0);
    EXPECT_FALSE(parsePublicKey(trailing).has_value());
  }
}

TEST(PublicKey, HostileLengthsNeverReadPastTheBlob) {
  // A length field set to a huge value anywhere: the parser must fail or, where the bytes
  // happened not to be a length, return a key whose blob is exactly the input.
  for (const Bytes& blob : everyKindOfBlob()) {
    for (size_t at = 0; at + 4 <= blob.size(); ++at) {
      for (uint32_t length : {0xffffffffu, 0x80000000u, uint32_t(blob.size())}) {
        Bytes hostile = blob;
        hostile[at] = uint8_t(length >> 24);
        hostile[at + 1] = uint8_t(length >> 16);
        hostile[at + 2] = uint8_t(length >> 8);
        hostile[at + 3] = uint8_t(length);
        auto key = parsePublicKey(hostile);
        if (key) {
          EXPECT_EQ((*key)->blob(), hostile) << "offset " << at;
        }
      }
    }
    // The first field is always a length: replacing it must fail.
    Bytes hostile = blob;
    hostile[0] = hostile[1] = hostile[2] = hostile[3] = 0xff;
    EXPECT_FALSE(parsePublicKey(hostile).has_value());
  }
  EXPECT_FALSE(parsePublicKey(Bytes{}).has_value());
}

// Keys whose fields are well-formed on the wire but wrong.
TEST(PublicKey, RefusesKeysThatAreWrongForTheirType) {
  const Bytes p256 = fieldsOf(blobOf(Kind::EcdsaP256));
  Reader ecFields(p256);
  (void)ecFields.string();
  const Bytes point = [&] {
    auto p = ecFields.string();
    return Bytes(p->begin(), p->end());
  }();
  Bytes offCurve = point;
  offCurve.back() ^= 1;
  Bytes compressed(point.begin(), point.begin() + 33);
  compressed[0] = 0x02 | (point.back() & 1);
  Bytes zeros(point.size(), 0);
  zeros[0] = 0x04;

  auto rsaBlob = [](ByteView e, ByteView n) {
    Writer w;
    w.string("ssh-rsa").mpintUnsigned(e).mpintUnsigned(n);
    return w.take();
  };
  const Bytes rsaOriginal = blobOf(Kind::Rsa);
  Reader rsa(rsaOriginal);
  (void)rsa.string();
  (void)rsa.mpint();
  const Bytes modulus = [&] {
    auto n = rsa.mpint();
    return Bytes(n->begin() + 1, n->end());  // drop the sign byte
  }();

  auto ec = [](std::string_view type, std::string_view curve, ByteView q) {
    Writer w;
    w.string(type).string(curve).string(q);
    return w.take();
  };

  struct Case {
    const char* name;
    Bytes blob;
  };
  const Case cases[] = {
      {"unknown type",
       [] {
         Writer w;
         w.string("ssh-foo").string("x");
         return w.take();
       }()},
      {"ecdsa curve mismatch", ec("ecdsa-sha2-nistp384", "nistp256", point)},
      {"ecdsa unknown curve", ec("ecdsa-sha2-nistp256", "nistp999", point)},
      {"ecdsa point off the curve", ec("ecdsa-sha2-nistp256", "nistp256", offCurve)},
      {"ecdsa compressed point", ec("ecdsa-sha2-nistp256", "nistp256", compressed)},
      {"ecdsa point of zeros", ec("ecdsa-sha2-nistp256", "nistp256", zeros)},
      {"ed25519 short key",
       [] {
         Writer w;
         w.string("ssh-ed25519").string(Bytes(31, 9));
         return w.take();
       }()},
      {"ed25519 long key",
       [] {
         Writer w;
         w.string("ssh-ed25519").string(Bytes(33, 9));
         return w.take();
       }()},
      {"rsa exponent 1", rsaBlob(Bytes{1}, modulus)},
      {"rsa even exponent", rsaBlob(Bytes{1, 0, 0}, modulus)},
      {"rsa zero exponent", rsaBlob(Bytes{}, modulus)},
      {"rsa huge exponent", rsaBlob(Bytes(9, 0xff), modulus)},
      {"rsa 1016-bit modulus", rsaBlob(Bytes{1, 0, 1}, ByteView(modulus).first(127))},
      {"dsa tiny numbers",
       [] {
         Writer w;
         w.string("ssh-dss");
         for (int i = 0; i < 4; ++i) w.mpintUnsigned(Bytes{5});
         return w.take();
       }()},
      {"sk-ecdsa without application",
       [&] {
         Writer w;
         w.string("sk-ecdsa-sha2-nistp256@openssh.com").raw(p256);
         return w.take();
       }()},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(parsePublicKey(c.blob).has_value()) << c.name;
  }
  // The originals parse, so the cases above fail for the reason named.
  EXPECT_TRUE(parsePublicKey(ec("ecdsa-sha2-nistp256", "nistp256", point)).has_value());
  EXPECT_TRUE(parsePublicKey(rsaBlob(Bytes{1, 0, 1}, modulus)).has_value());
}

TEST(PublicKey, RsaSizeLimits) {
  // 1024 bits is the smallest RSA key we take, through every entry point.
  auto small = parsePrivateKey(testkeys::rsaPem(1024));
  ASSERT_TRUE(small.has_value()) << small.error().message();
  EXPECT_TRUE(parsePublicKey((*small)->publicKey()->blob()).has_value());
  auto tooSmall = parsePrivateKey(testkeys::rsaPem(768));
  ASSERT_FALSE(tooSmall.has_value());
  EXPECT_NE(tooSmall.error().message().find("too small"), std::string::npos) << tooSmall.error().message();
}

}  // namespace
}  // namespace talvex::ssh
