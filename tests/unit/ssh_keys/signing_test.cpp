// Signatures: RFC 8032 known answers through the SSH encoding, sign/verify round trips for every
// key type and algorithm, and the ways a verifier must refuse (a flipped bit anywhere, an
// algorithm the key may not use, trailing bytes), including the security-key forms.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include "openssl_test_keys.h"
#include "ssh/keys/private_key.h"
#include "ssh/wire/reader.h"
#include "ssh/wire/writer.h"

namespace talvex::ssh {
namespace {

using testkeys::fromHex;
using testkeys::Kind;

SignerPtr signerOf(Kind kind) {
  auto signer = parsePrivateKey(testkeys::pem(testkeys::key(kind), "PrivateKeyInfo"));
  EXPECT_TRUE(signer.has_value()) << testkeys::kindName(kind) << ": " << signer.error().message();
  return signer ? *signer : nullptr;
}

Bytes sshString(std::string_view algorithm, ByteView signature) {
  Writer w;
  w.string(algorithm).string(signature);
  return w.take();
}

// The signature inside an SSH signature blob.
Bytes innerSignature(const Bytes& blob) {
  Reader r(blob);
  EXPECT_TRUE(r.string().has_value());
  auto inner = r.string();
  EXPECT_TRUE(inner.has_value());
  return inner ? Bytes(inner->begin(), inner->end()) : Bytes();
}

TEST(Ed25519Signing, MatchesRfc8032KnownAnswers) {
  struct Case {
    const char* seed;
    const char* publicKey;
    const char* message;
    const char* signature;
  };
  // RFC 8032 section 7.1, tests 1 to 3.
  const Case cases[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe2"
       "4655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302ae"
       "eb00d291612bb0c00"},
      {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28"
       "dc027beceea1ec40a"},
  };
  for (const auto& c : cases) {
    auto signer = ed25519FromSeed(fromHex(c.seed));
    ASSERT_TRUE(signer.has_value()) << signer.error().message();
    Writer expectedBlob;
    expectedBlob.string("ssh-ed25519").string(fromHex(c.publicKey));
    EXPECT_EQ((*signer)->publicKey()->blob(), expectedBlob.bytes());

    const Bytes message = fromHex(c.message);
    auto signature = (*signer)->sign(message, "ssh-ed25519");
    ASSERT_TRUE(signature.has_value()) << signature.error().message();
    EXPECT_EQ(*signature, sshString("ssh-ed25519", fromHex(c.signature)));
    EXPECT_TRUE((*signer)->publicKey()->verify(message, *signature).has_value());
  }
}

TEST(Ed25519Signing, SeedMustBe32Bytes) {
  EXPECT_FALSE(ed25519FromSeed(Bytes(31, 1)).has_value());
  EXPECT_FALSE(ed25519FromSeed(Bytes(33, 1)).has_value());
}

class SigningByKind : public ::testing::TestWithParam<Kind> {};

TEST_P(SigningByKind, OffersTheAlgorithmsOfItsType) {
  auto signer = signerOf(GetParam());
  ASSERT_TRUE(signer);
  const std::string type(testkeys::sshType(GetParam()));
  EXPECT_EQ(signer->publicKey()->type(), type);
  const std::vector<std::string> expected =
      type == "ssh-rsa" ? std::vector<std::string>{"rsa-sha2-512", "rsa-sha2-256", "ssh-rsa"} : std::vector{type};
  EXPECT_EQ(signer->algorithms(), expected);
  // A signer refuses an algorithm of another key type.
  EXPECT_FALSE(signer->sign(asBytes("m"), type == "ssh-ed25519" ? "ssh-rsa" : "ssh-ed25519").has_value());
}

TEST_P(SigningByKind, EverySignatureVerifiesAndEveryFlippedBitFails) {
  auto signer = signerOf(GetParam());
  ASSERT_TRUE(signer);
  const Bytes message = toBytes("the exchange hash, say");
  for (const auto& algorithm : signer->algorithms()) {
    SCOPED_TRACE(algorithm);
    auto signature = signer->sign(message, algorithm);
    ASSERT_TRUE(signature.has_value()) << signature.error().message();
    Reader r(*signature);
    EXPECT_EQ(*r.text(), algorithm);
    auto verified = signer->publicKey()->verify(message, *signature);
    EXPECT_TRUE(verified.has_value()) << verified.error().message();

    Bytes otherMessage = message;
    otherMessage.back() ^= 1;
    EXPECT_FALSE(signer->publicKey()->verify(otherMessage, *signature).has_value());
    for (size_t i = 0; i < signature->size(); ++i) {
      for (uint8_t bit : {0x01, 0x80}) {
        Bytes flipped = *signature;
        flipped[i] ^= bit;
        EXPECT_FALSE(signer->publicKey()->verify(message, flipped).has_value()) << "byte " << i << " bit " << int(bit);
      }
    }
    Bytes trailing = *signature;
    trailing.push_back(0);
    EXPECT_FALSE(signer->publicKey()->verify(message, trailing).has_value());
  }
}

TEST_P(SigningByKind, RefusesAnotherKeysSignature) {
  auto signer = signerOf(GetParam());
  auto other = generateEd25519();
  ASSERT_TRUE(signer && other);
  const Bytes message = toBytes("m");
  auto signature = (*other)->sign(message, "ssh-ed25519");
  ASSERT_TRUE(signature.has_value());
  EXPECT_FALSE(signer->publicKey()->verify(message, *signature).has_value());
}

INSTANTIATE_TEST_SUITE_P(AllKinds, SigningByKind, ::testing::ValuesIn(testkeys::kAllKinds),
                         [](const auto& info) { return std::string(testkeys::kindName(info.param)); });

TEST(Signing, RefusesAlgorithmsTheKeyMayNotUse) {
  struct Case {
    Kind kind;
    std::string signedAs;
    std::string relabelledAs;
  };
  const Case cases[] = {
      {Kind::Rsa, "rsa-sha2-256", "rsa-sha2-512"},
      {Kind::Rsa, "rsa-sha2-512", "ssh-rsa"},
      {Kind::Rsa, "rsa-sha2-256", "ssh-ed25519"},
      {Kind::EcdsaP256, "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp384"},
      {Kind::EcdsaP384, "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp256"},
      {Kind::Ed25519, "ssh-ed25519", "sk-ssh-ed25519@openssh.com"},
      {Kind::Dsa, "ssh-dss", "ssh-rsa"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.signedAs + " as " + c.relabelledAs);
    auto signer = signerOf(c.kind);
    ASSERT_TRUE(signer);
    auto signature = signer->sign(asBytes("m"), c.signedAs);
    ASSERT_TRUE(signature.has_value());
    EXPECT_TRUE(signer->publicKey()->verify(asBytes("m"), *signature).has_value());
    EXPECT_FALSE(
        signer->publicKey()->verify(asBytes("m"), sshString(c.relabelledAs, innerSignature(*signature))).has_value());
  }
}

TEST(Signing, RsaSignaturesWithoutTheirLeadingZeroStillVerify) {
  // PKCS#1 v1.5 is deterministic, so some message's signature starts with a zero byte (each does
  // with odds 1/256); some signers send it shortened by that byte, and OpenSSH accepts it.
  auto signer = signerOf(Kind::Rsa);
  ASSERT_TRUE(signer);
  for (int i = 0; i < 5000; ++i) {
    const std::string message = "message " + std::to_string(i);
    auto signature = signer->sign(asBytes(message), "rsa-sha2-256");
    ASSERT_TRUE(signature.has_value());
    Bytes inner = innerSignature(*signature);
    if (inner[0] != 0) continue;
    ASSERT_EQ(inner.size(), 256u);
    const Bytes shortened = sshString("rsa-sha2-256", ByteView(inner).subspan(1));
    auto verified = signer->publicKey()->verify(asBytes(message), shortened);
    EXPECT_TRUE(verified.has_value()) << verified.error().message();
    // Longer than the modulus is never right.
    Bytes widened = inner;
    widened.insert(widened.begin(), 0);
    EXPECT_FALSE(signer->publicKey()->verify(asBytes(message), sshString("rsa-sha2-256", widened)).has_value());
    return;
  }
  FAIL() << "no signature with a leading zero in 5000 messages";
}

// Security keys sign SHA-256(application) || flags || counter || SHA-256(message); the test
// composes that itself, signs it with an ordinary key of the same curve, and wraps the result the
// way an authenticator's middleware does.
class SecurityKeySignatures : public ::testing::Test {
 protected:
  static Bytes sha256(ByteView data) {
    Bytes digest(32);
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr);
    return digest;
  }

  static Bytes signedData(std::string_view application, uint8_t flags, uint32_t counter, ByteView message) {
    Writer w;
    w.raw(sha256(asBytes(application))).byte(flags).u32(counter).raw(sha256(message));
    return w.take();
  }

  // The sk public key for `signer`'s key and `application`.
  static PublicKeyPtr skKey(const Signer& signer, std::string_view skType, std::string_view application) {
    Reader plain(signer.publicKey()->blob());
    (void)plain.string();
    Writer w;
    w.string(skType).raw(plain.rest()).string(application);
    auto key = parsePublicKey(w.bytes());
    EXPECT_TRUE(key.has_value()) << key.error().message();
    return key ? *key : nullptr;
  }

  static Bytes skSignature(const Signer& signer, std::string_view skType, std::string_view application, uint8_t flags,
                           uint32_t counter, ByteView message) {
    auto plain = signer.sign(signedData(application, flags, counter, message), signer.algorithms().front());
    EXPECT_TRUE(plain.has_value());
    Writer w;
    w.string(skType).string(innerSignature(*plain)).byte(flags).u32(counter);
    return w.take();
  }

  void checkType(const Signer& signer, std::string_view skType) {
    SCOPED_TRACE(std::string(skType));
    const Bytes message = toBytes("session id and request");
    PublicKeyPtr key = skKey(signer, skType, "ssh:");
    ASSERT_TRUE(key);
    EXPECT_EQ(key->type(), skType);

    const Bytes good = skSignature(signer, skType, "ssh:", 0x01, 7, message);
    auto verified = key->verify(message, good);
    EXPECT_TRUE(verified.has_value()) << verified.error().message();
    // Flags with more bits than user presence (e.g. user verified, 0x04) are fine.
    EXPECT_TRUE(key->verify(message, skSignature(signer, skType, "ssh:", 0x05, 8, message)).has_value());

    // Signed without the touch: refused even though the signature itself is sound.
    auto untouched = key->verify(message, skSignature(signer, skType, "ssh:", 0x00, 7, message));
    ASSERT_FALSE(untouched.has_value());
    EXPECT_NE(untouched.error().message().find("user presence"), std::string::npos);

    // The counter and flags are signed: changing them afterwards breaks the signature.
    Bytes otherCounter = good;
    otherCounter.back() ^= 1;
    EXPECT_FALSE(key->verify(message, otherCounter).has_value());
    // The application is signed: the same signature does not fit a key for another application.
    EXPECT_FALSE(skKey(signer, skType, "ssh:other")->verify(message, good).has_value());
    // The plain signature of the same key is not a security-key signature.
    auto plain = signer.sign(message, signer.algorithms().front());
    EXPECT_FALSE(key->verify(message, *plain).has_value());
    // Without flags and counter, or with a byte after them.
    EXPECT_FALSE(key->verify(message, ByteView(good).first(good.size() - 5)).has_value());
    Bytes trailing = good;
    trailing.push_back(0);
    EXPECT_FALSE(key->verify(message, trailing).has_value());
  }
};

TEST_F(SecurityKeySignatures, Ed25519) { checkType(*signerOf(Kind::Ed25519), "sk-ssh-ed25519@openssh.com"); }

TEST_F(SecurityKeySignatures, EcdsaP256) {
  checkType(*signerOf(Kind::EcdsaP256), "sk-ecdsa-sha2-nistp256@openssh.com");
}

TEST_F(SecurityKeySignatures, OnlyP256HasASecurityKeyForm) {
  auto signer = signerOf(Kind::EcdsaP384);
  Reader plain(signer->publicKey()->blob());
  (void)plain.string();
  Writer w;
  w.string("sk-ecdsa-sha2-nistp256@openssh.com").raw(plain.rest()).string("ssh:");
  EXPECT_FALSE(parsePublicKey(w.bytes()).has_value());
}

}  // namespace
}  // namespace talvex::ssh
