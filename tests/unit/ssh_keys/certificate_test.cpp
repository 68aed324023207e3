// OpenSSH certificates built field by field (PROTOCOL.certkeys) and signed by a real authority
// key: every field comes back, signatures are checked with the embedded key, and malformed
// certificates fail whole. Certificates made by ssh-keygen are in the interop tests.
#include <gtest/gtest.h>

#include <functional>

#include "openssl_test_keys.h"
#include "ssh/keys/certificate.h"
#include "ssh/keys/private_key.h"
#include "ssh/wire/reader.h"
#include "ssh/wire/writer.h"

namespace talvex::ssh {
namespace {

using testkeys::Kind;

// Returns nullptr after a non-fatal failure when the test key does not parse.
SignerPtr signerOf(Kind kind) {
  auto signer = parsePrivateKey(testkeys::pem(testkeys::key(kind), "PrivateKeyInfo"));
  EXPECT_TRUE(signer.has_value());
  return signer ? *signer : nullptr;
}

struct Option {
  std::string name;
  Bytes data;
};

// Each option is its name string then its data string, concatenated with no outer length. build
// wraps the result in one string.
Bytes packOptions(const std::vector<Option>& options) {
  Writer w;
  for (const auto& option : options) w.string(option.name).string(option.data);
  return w.take();
}

// A length-prefixed string, so "uptime" becomes 4 length bytes plus 6 characters.
Bytes stringData(std::string_view text) {
  Writer w;
  w.string(text);
  return w.take();
}

// The fields of a certificate, with values that differ from their defaults everywhere.
struct CertSpec {
  std::string certType;
  Bytes keyFields;  // the certified key's blob after its type
  Bytes nonce = toBytes("0123456789abcdef0123456789abcdef");
  uint64_t serial = 0x0102030405060708ULL;
  // 1 reads back as CertificateKind::User and 2 as Host. The malformed test refuses 0 and 3.
  uint32_t kind = 1;
  std::string keyId = "alice@example";
  std::vector<std::string> principals = {"alice", "root"};
  uint64_t validAfter = 1700000000;
  uint64_t validBefore = 0xffffffffffffffffULL;
  std::vector<Option> critical = {{"force-command", stringData("uptime")},
                                  {"source-address", stringData("10.0.0.0/8")}};
  std::vector<Option> extensions = {{"permit-X11-forwarding", {}}, {"permit-pty", {}}};
  Bytes signatureKey;  // empty: the authority's
  // Appends security-key flags and counter bytes after a plain Ed25519 authority signature, which
  // the parser must refuse.
  bool flagsAfterSignature = false;
};

class Certificates : public ::testing::Test {
 protected:
  // The authority is Ed25519, which is why build signs with "ssh-ed25519".
  void SetUp() override {
    authority_ = signerOf(Kind::Ed25519);
    ASSERT_TRUE(authority_);
  }

  // The two security-key types have their own certificate names; any other type gets the suffix
  // appended.
  static std::string certTypeFor(std::string_view keyType) {
    if (keyType == "sk-ssh-ed25519@openssh.com") return "sk-ssh-ed25519-cert-v01@openssh.com";
    if (keyType == "sk-ecdsa-sha2-nistp256@openssh.com") return "sk-ecdsa-sha2-nistp256-cert-v01@openssh.com";
    return std::string(keyType) + "-cert-v01@openssh.com";
  }

  // Splits a key blob into its type, which picks the certificate type, and the remaining fields,
  // which are copied raw after the nonce.
  static CertSpec specFor(const Bytes& keyBlob) {
    Reader r(keyBlob);
    auto type = r.text();
    CertSpec spec;
    spec.certType = certTypeFor(*type);
    spec.keyFields.assign(r.rest().begin(), r.rest().end());
    return spec;
  }

  // Field order: type, nonce, key fields, serial, kind, key id, packed principals, validity pair,
  // critical options, extensions, an empty reserved string, signature key, then the signature.
  Bytes build(const CertSpec& spec) const {
    Writer w;
    w.string(spec.certType).string(spec.nonce).raw(spec.keyFields).u64(spec.serial).u32(spec.kind).string(spec.keyId);
    Writer principals;
    for (const auto& p : spec.principals) principals.string(p);
    w.string(principals.bytes()).u64(spec.validAfter).u64(spec.validBefore);
    w.string(packOptions(spec.critical)).string(packOptions(spec.extensions)).string("");
    w.string(spec.signatureKey.empty() ? authority_->publicKey()->blob() : spec.signatureKey);
    // The signature covers every byte written so far, which cert->signedBytes must reproduce.
    auto signature = authority_->sign(w.bytes(), "ssh-ed25519");
    EXPECT_TRUE(signature.has_value());
    Bytes sig = *signature;
    // Flags and counter belong only to a security-key authority's signature.
    if (spec.flagsAfterSignature) sig.insert(sig.end(), {1, 0, 0, 0, 1});
    w.string(sig);
    return w.take();
  }

  SignerPtr authority_;
};

TEST_F(Certificates, EveryFieldIsReadAndTheEmbeddedKeyVerifies) {
  for (Kind kind : testkeys::kAllKinds) {
    SCOPED_TRACE(std::string(testkeys::kindName(kind)));
    SignerPtr user = signerOf(kind);
    ASSERT_TRUE(user);
    const CertSpec spec = specFor(user->publicKey()->blob());
    const Bytes blob = build(spec);
    auto parsed = parsePublicKey(blob);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
    EXPECT_EQ((*parsed)->type(), spec.certType);
    // The parsed key keeps the exact input blob.
    EXPECT_EQ((*parsed)->blob(), blob);

    const Certificate* cert = asCertificate(**parsed);
    ASSERT_NE(cert, nullptr);
    EXPECT_TRUE(sameKey(*cert->key(), *user->publicKey()));
    EXPECT_EQ(cert->nonce(), spec.nonce);
    EXPECT_EQ(cert->serial(), spec.serial);
    EXPECT_EQ(cert->kind(), CertificateKind::User);
    EXPECT_EQ(cert->keyId(), spec.keyId);
    EXPECT_EQ(cert->principals(), spec.principals);
    EXPECT_EQ(cert->validAfter(), spec.validAfter);
    EXPECT_EQ(cert->validBefore(), spec.validBefore);
    ASSERT_EQ(cert->criticalOptions().size(), 2u);
    EXPECT_EQ(cert->criticalOptions()[0].name, "force-command");
    EXPECT_EQ(cert->criticalOptions()[0].data, stringData("uptime"));
    EXPECT_EQ(cert->criticalOptions()[1].name, "source-address");
    ASSERT_EQ(cert->extensions().size(), 2u);
    EXPECT_EQ(cert->extensions()[1].name, "permit-pty");
    EXPECT_TRUE(sameKey(*cert->signatureKey(), *authority_->publicKey()));
    // signedBytes is exactly what the authority signed.
    EXPECT_TRUE(cert->signatureKey()->verify(cert->signedBytes(), cert->signature()).has_value());

    // The certificate verifies what the certified key signs, with the algorithms that key allows.
    for (const auto& algorithm : user->algorithms()) {
      auto signature = user->sign(asBytes("session"), algorithm);
      ASSERT_TRUE(signature.has_value());
      EXPECT_TRUE(cert->verify(asBytes("session"), *signature).has_value()) << algorithm;
    }
    // A fresh unrelated key's signature must not verify.
    auto stranger = generateEd25519();
    ASSERT_TRUE(stranger.has_value());
    auto strangersSignature = (*stranger)->sign(asBytes("session"), "ssh-ed25519");
    EXPECT_FALSE(cert->verify(asBytes("session"), *strangersSignature).has_value());
  }
}

TEST_F(Certificates, SecurityKeyCertificatesKeepTheApplication) {
  SignerPtr user = signerOf(Kind::Ed25519);
  // The type string is skipped so that the remaining key fields can be re-prefixed with the
  // security-key type and given the application "ssh:".
  Reader r(user->publicKey()->blob());
  (void)r.string();
  Writer skKey;
  skKey.string("sk-ssh-ed25519@openssh.com").raw(r.rest()).string("ssh:");
  const Bytes blob = build(specFor(skKey.bytes()));
  auto parsed = parsePublicKey(blob);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
  EXPECT_EQ((*parsed)->type(), "sk-ssh-ed25519-cert-v01@openssh.com");
  EXPECT_EQ(asCertificate(**parsed)->key()->blob(), skKey.bytes());
}

// A host certificate with an empty nonce, principals and options still parses, with all lists
// empty.
TEST_F(Certificates, EmptyListsAndHostCertificates) {
  CertSpec spec = specFor(signerOf(Kind::EcdsaP256)->publicKey()->blob());
  spec.kind = 2;
  spec.principals = {};
  spec.critical = {};
  spec.extensions = {};
  spec.nonce = {};
  auto parsed = parsePublicKey(build(spec));
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
  const Certificate* cert = asCertificate(**parsed);
  EXPECT_EQ(cert->kind(), CertificateKind::Host);
  EXPECT_TRUE(cert->principals().empty());
  EXPECT_TRUE(cert->criticalOptions().empty());
  EXPECT_TRUE(cert->extensions().empty());
}

TEST_F(Certificates, PlainKeysAreNotCertificates) {
  auto key = parsePublicKey(authority_->publicKey()->blob());
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(asCertificate(**key), nullptr);
}

TEST_F(Certificates, MalformedCertificatesFail) {
  const Bytes userKey = signerOf(Kind::Ed25519)->publicKey()->blob();
  const Bytes good = build(specFor(userKey));
  ASSERT_TRUE(parsePublicKey(good).has_value());

  // Every proper prefix of a valid certificate fails, from zero bytes up. A trailing byte after it
  // fails too.
  for (size_t length = 0; length < good.size(); ++length) {
    EXPECT_FALSE(parsePublicKey(ByteView(good).first(length)).has_value()) << "length " << length;
  }
  Bytes trailing = good;
  trailing.push_back(0);
  EXPECT_FALSE(parsePublicKey(trailing).has_value());

  struct Case {
    const char* name;
    std::function<void(CertSpec&)> change;
  };
  // Covers kinds 0 and 3, an unknown type, an RSA certificate type over Ed25519 fields, duplicate
  // option names, a garbage authority key, and security-key bytes after a plain signature.
  const Case cases[] = {
      {"unknown certificate type", [](CertSpec& s) { s.kind = 3; }},
      {"certificate type zero", [](CertSpec& s) { s.kind = 0; }},
      {"unknown cert key type", [](CertSpec& s) { s.certType = "ssh-foo-cert-v01@openssh.com"; }},
      {"key fields of another type", [](CertSpec& s) { s.certType = "ssh-rsa-cert-v01@openssh.com"; }},
      {"repeated critical option",
       [](CertSpec& s) {
         s.critical = {{"force-command", stringData("a")}, {"force-command", stringData("b")}};
       }},
      {"repeated extension",
       [](CertSpec& s) {
         s.extensions = {{"permit-pty", {}}, {"permit-pty", {}}};
       }},
      {"authority key that is garbage", [](CertSpec& s) { s.signatureKey = toBytes("not a key"); }},
      {"security-key fields after a plain authority signature", [](CertSpec& s) { s.flagsAfterSignature = true; }},
  };
  for (const auto& c : cases) {
    CertSpec spec = specFor(userKey);
    c.change(spec);
    EXPECT_FALSE(parsePublicKey(build(spec)).has_value()) << c.name;
  }

  // A principal list or option list whose inner lengths overrun.
  auto withRawField = [&](int field, const Bytes& raw) {
    CertSpec spec = specFor(userKey);
    Bytes blob = build(spec);
    // Rebuild with one packed field replaced by `raw`.
    Reader r(blob);
    Writer w;
    w.string(*r.string()).string(*r.string()).string(*r.string());  // type, nonce, ed25519 key
    w.u64(*r.u64()).u32(*r.u32()).string(*r.string());              // serial, kind, key id
    auto principals = r.string();
    w.string(field == 0 ? ByteView(raw) : *principals);
    w.u64(*r.u64()).u64(*r.u64());
    auto critical = r.string();
    w.string(field == 1 ? ByteView(raw) : *critical);
    // Extensions, the reserved field, the signature key and the signature are copied unchanged.
    w.raw(r.rest());
    return w.take();
  };
  // Field -1 replaces nothing, and the result must still parse, which shows the rewrite itself is
  // faithful.
  EXPECT_TRUE(parsePublicKey(withRawField(-1, {})).has_value());
  // A length of 9 followed by only one byte overruns the principal list. Two bytes cannot even
  // hold a length.
  EXPECT_FALSE(parsePublicKey(withRawField(0, Bytes{0, 0, 0, 9, 'a'})).has_value());
  EXPECT_FALSE(parsePublicKey(withRawField(0, Bytes{0, 0})).has_value());
  EXPECT_FALSE(parsePublicKey(withRawField(1, Bytes{0, 0, 0, 1, 'a'})).has_value());  // name without data
  // An option name length of 0xffffffff overruns the list.
  EXPECT_FALSE(parsePublicKey(withRawField(1, Bytes{0xff, 0xff, 0xff, 0xff})).has_value());
}

TEST_F(Certificates, AChainedCertificateIsRefused) {
  // The signature key is itself a certificate, and the error text must say so.
  const Bytes caCert = build(specFor(authority_->publicKey()->blob()));
  CertSpec spec = specFor(signerOf(Kind::Ed25519)->publicKey()->blob());
  spec.signatureKey = caCert;
  auto parsed = parsePublicKey(build(spec));
  ASSERT_FALSE(parsed.has_value());
  EXPECT_NE(parsed.error().message().find("signed by a certificate"), std::string::npos) << parsed.error().message();
}

}  // namespace
}  // namespace talvex::ssh
