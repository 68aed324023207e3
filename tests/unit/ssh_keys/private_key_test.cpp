// Private keys: PEM forms written by OpenSSL's encoder, the OpenSSH container we write (layout,
// round trips) and containers tampered with one field at a time. Files written by ssh-keygen are
// in the interop tests.
#include "base/base64.h"
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <openssl/core_names.h>
#include <openssl/param_build.h>

#include "openssl_test_keys.h"
#include "base/base64.h"
#include "ssh/keys/private_key.h"
#include "ssh/wire/reader.h"
#include "ssh/wire/writer.h"

namespace talvex::ssh {
namespace {

using testkeys::Kind;

constexpr std::string_view kBegin = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
constexpr std::string_view kEnd = "-----END OPENSSH PRIVATE KEY-----\n";

SignerPtr signerOf(Kind kind) {
  auto signer = parsePrivateKey(testkeys::pem(testkeys::key(kind), "PrivateKeyInfo"));
  EXPECT_TRUE(signer.has_value()) << signer.error().message();
  return signer ? *signer : nullptr;
}

// The OpenSSH container's outer fields, to take a file apart and put it back together changed.
struct Container {
  std::string magic;
  std::string cipher;
  std::string kdf;
  Bytes kdfOptions;
  uint32_t count = 0;
  Bytes publicBlob;
  Bytes section;
  Bytes trailer;

  static Container read(const std::string& text) {
    EXPECT_TRUE(text.starts_with(kBegin) && text.ends_with(kEnd));
    std::string body = text.substr(kBegin.size(), text.size() - kBegin.size() - kEnd.size());
    std::erase(body, '\n');
    auto bytes = base::base64Decode(body, false);
    EXPECT_TRUE(bytes.has_value());
    Reader r(*bytes);
    Container c;
    c.magic = toText(*r.raw(15));
    c.cipher = *r.text();
    c.kdf = *r.text();
    auto copy = [](ByteView v) { return Bytes(v.begin(), v.end()); };
    c.kdfOptions = copy(*r.string());
    c.count = *r.u32();
    c.publicBlob = copy(*r.string());
    c.section = copy(*r.string());
    c.trailer = copy(r.rest());
    return c;
  }

  std::string write() const {
    Writer w;
    w.raw(magic)
        .string(cipher)
        .string(kdf)
        .string(kdfOptions)
        .u32(count)
        .string(publicBlob)
        .string(section)
        .raw(trailer);
    std::string body = base::base64Encode(w.bytes());
    std::string text(kBegin);
    for (size_t at = 0; at < body.size(); at += 70) text += body.substr(at, 70) + "\n";
    return text + std::string(kEnd);
  }
};

TEST(OpenSSHPrivateKey, LayoutIsTheOneSshKeygenWrites) {
  for (Kind kind : testkeys::kAllKinds) {
    SCOPED_TRACE(std::string(testkeys::kindName(kind)));
    SignerPtr signer = signerOf(kind);
    ASSERT_TRUE(signer);
    auto text = encodeOpenSSHPrivateKey(*signer, "me@host");
    ASSERT_TRUE(text.has_value()) << text.error().message();

    // Armour, 70-column lines (the last one shorter or equal), final line feed.
    ASSERT_TRUE(text->starts_with(kBegin));
    ASSERT_TRUE(text->ends_with(kEnd));
    std::string body = text->substr(kBegin.size(), text->size() - kBegin.size() - kEnd.size());
    std::vector<std::string> lines;
    for (size_t at = 0; at < body.size();) {
      size_t end = body.find('\n', at);
      ASSERT_NE(end, std::string::npos);
      lines.push_back(body.substr(at, end - at));
      at = end + 1;
    }
    ASSERT_FALSE(lines.empty());
    for (size_t i = 0; i + 1 < lines.size(); ++i) EXPECT_EQ(lines[i].size(), 70u);
    EXPECT_LE(lines.back().size(), 70u);
    EXPECT_GT(lines.back().size(), 0u);

    Container c = Container::read(*text);
    EXPECT_EQ(c.magic, std::string("openssh-key-v1\0", 15));
    EXPECT_EQ(c.cipher, "none");
    EXPECT_EQ(c.kdf, "none");
    EXPECT_TRUE(c.kdfOptions.empty());
    EXPECT_EQ(c.count, 1u);
    EXPECT_EQ(c.publicBlob, signer->publicKey()->blob());
    EXPECT_TRUE(c.trailer.empty());

    // Private section: two equal check values, the type, ..., the comment, padding 1, 2, 3, ...
    ASSERT_EQ(c.section.size() % 8, 0u);
    Reader s(c.section);
    EXPECT_EQ(*s.u32(), *s.u32());
    EXPECT_EQ(*s.text(), signer->publicKey()->type());
    const std::string comment = "me@host";
    const std::string sectionText = toText(c.section);
    size_t at = sectionText.rfind(comment);
    ASSERT_NE(at, std::string::npos);
    size_t padStart = at + comment.size();
    EXPECT_LT(c.section.size() - padStart, 8u);
    for (size_t i = padStart; i < c.section.size(); ++i) EXPECT_EQ(c.section[i], i - padStart + 1);
  }
}

TEST(OpenSSHPrivateKey, CheckValuesAreRandom) {
  SignerPtr signer = signerOf(Kind::Ed25519);
  auto first = encodeOpenSSHPrivateKey(*signer, "");
  auto second = encodeOpenSSHPrivateKey(*signer, "");
  ASSERT_TRUE(first && second);
  // Same key, same comment: only the check values differ (a 2^-32 chance of a false failure).
  EXPECT_NE(Container::read(*first).section, Container::read(*second).section);
}

TEST(OpenSSHPrivateKey, RoundTripsEveryKindWithItsComment) {
  for (Kind kind : testkeys::kAllKinds) {
    for (std::string comment : {"", "alice laptop", "bj\xc3\xb6rn@h\xc3\xb6st"}) {
      SCOPED_TRACE(std::string(testkeys::kindName(kind)) + " comment " + comment);
      SignerPtr signer = signerOf(kind);
      auto text = encodeOpenSSHPrivateKey(*signer, comment);
      ASSERT_TRUE(text.has_value()) << text.error().message();
      auto file = parsePrivateKeyFile(*text);
      ASSERT_TRUE(file.has_value()) << file.error().message();
      EXPECT_EQ(file->comment, comment);
      EXPECT_TRUE(sameKey(*file->signer->publicKey(), *signer->publicKey()));
      EXPECT_EQ(file->signer->algorithms(), signer->algorithms());
      auto signature = file->signer->sign(asBytes("m"), file->signer->algorithms().front());
      ASSERT_TRUE(signature.has_value());
      EXPECT_TRUE(signer->publicKey()->verify(asBytes("m"), *signature).has_value());
    }
  }
}

TEST(OpenSSHPrivateKey, GeneratedKeysAreFreshAndUsable) {
  auto a = generateEd25519();
  auto b = generateEd25519();
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(sameKey(*(*a)->publicKey(), *(*b)->publicKey()));
  auto text = encodeOpenSSHPrivateKey(**a, "talvex-host-key");
  ASSERT_TRUE(text.has_value());
  auto back = parsePrivateKey(*text);
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(sameKey(*(*back)->publicKey(), *(*a)->publicKey()));
}

TEST(OpenSSHPrivateKey, OnlyOurOwnSignersCanBeWritten) {
  class ForeignSigner : public Signer {
   public:
    PublicKeyPtr publicKey() const override { return nullptr; }
    std::vector<std::string> algorithms() const override { return {}; }
    base::Result<Bytes> sign(ByteView, std::string_view) const override { return base::fail("no"); }
  };
  EXPECT_FALSE(encodeOpenSSHPrivateKey(ForeignSigner(), "").has_value());
}

TEST(OpenSSHPrivateKey, TamperedContainersFail) {
  SignerPtr ed25519 = signerOf(Kind::Ed25519);
  SignerPtr ecdsa = signerOf(Kind::EcdsaP256);
  auto goodEd25519 = encodeOpenSSHPrivateKey(*ed25519, "c");
  auto goodEcdsa = encodeOpenSSHPrivateKey(*ecdsa, "c");
  ASSERT_TRUE(goodEd25519 && goodEcdsa);
  ASSERT_TRUE(parsePrivateKey(Container::read(*goodEd25519).write()).has_value());
  ASSERT_TRUE(parsePrivateKey(Container::read(*goodEcdsa).write()).has_value());

  // Offsets in the Ed25519 section: check, check, string type, string pk, string sk (seed || pk).
  const size_t skPublicHalf = 8 + 4 + 11 + 4 + 32 + 4 + 32;
  struct Case {
    const char* name;
    bool ecdsaKey;
    std::function<void(Container&)> change;
  };
  const Case cases[] = {
      {"bad magic", false, [](Container& c) { c.magic[3] = 'X'; }},
      {"kdf without cipher", false, [](Container& c) { c.kdf = "bcrypt"; }},
      {"two keys", false, [](Container& c) { c.count = 2; }},
      {"no keys", false, [](Container& c) { c.count = 0; }},
      {"bytes after the private section", false, [](Container& c) { c.trailer = {0}; }},
      {"check values differ", false, [](Container& c) { c.section[7] ^= 1; }},
      {"padding wrong", false, [](Container& c) { c.section.back() ^= 0x10; }},
      {"section not whole blocks", false, [](Container& c) { c.section.push_back(5); }},
      {"section without padding room", false, [](Container& c) { c.section.resize(c.section.size() - 8); }},
      {"public key of another key", false, [&](Container& c) { c.publicBlob = ecdsa->publicKey()->blob(); }},
      {"ed25519 halves differ", false, [&](Container& c) { c.section[skPublicHalf] ^= 1; }},
      {"unknown private key type", false, [](Container& c) { c.section[8 + 4] = 'X'; }},
      {"ecdsa scalar of another key", true,
       [](Container& c) {
         // check, check, type, curve, point, then mpint d: flip its last byte.
         Reader r(c.section);
         (void)r.u32(), (void)r.u32(), (void)r.string(), (void)r.string(), (void)r.string();
         auto d = r.mpint();
         size_t end = size_t(d->data() - c.section.data()) + d->size();
         c.section[end - 1] ^= 1;
       }},
  };
  for (const auto& c : cases) {
    Container container = Container::read(c.ecdsaKey ? *goodEcdsa : *goodEd25519);
    c.change(container);
    auto parsed = parsePrivateKey(container.write());
    EXPECT_FALSE(parsed.has_value()) << c.name;
    if (!parsed) {
      EXPECT_NE(parsed.error().message(), kPassphraseProtected) << c.name;
    }
  }

  // Truncated text: a line short, and the END line gone.
  std::string text = *goodEd25519;
  std::string shortened = text;
  shortened.erase(kBegin.size(), 71);
  EXPECT_FALSE(parsePrivateKey(shortened).has_value());
  EXPECT_FALSE(parsePrivateKey(text.substr(0, text.size() - kEnd.size())).has_value());
}

TEST(OpenSSHPrivateKey, EncryptedContainerAsksForAPassphraseWeNeverHave) {
  auto text = encodeOpenSSHPrivateKey(*signerOf(Kind::Ed25519), "c");
  Container c = Container::read(*text);
  c.cipher = "aes256-ctr";
  c.kdf = "bcrypt";
  Writer options;
  options.string(Bytes(16, 7)).u32(16);
  c.kdfOptions = options.take();
  auto parsed = parsePrivateKey(c.write());
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(parsed.error().message(), kPassphraseProtected);
}

TEST(PemPrivateKey, OpenSSLFormsOfEveryKindLoad) {
  for (Kind kind : testkeys::kAllKinds) {
    SCOPED_TRACE(std::string(testkeys::kindName(kind)));
    EVP_PKEY* key = testkeys::key(kind);
    auto pkcs8 = parsePrivateKey(testkeys::pem(key, "PrivateKeyInfo"));
    ASSERT_TRUE(pkcs8.has_value()) << pkcs8.error().message();
    EXPECT_EQ((*pkcs8)->publicKey()->type(), testkeys::sshType(kind));
    if (kind == Kind::Ed25519) continue;  // Ed25519 has no traditional form
    const std::string traditional = testkeys::pem(key, "type-specific");
    auto parsed = parsePrivateKey(traditional);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
    EXPECT_TRUE(sameKey(*(*parsed)->publicKey(), *(*pkcs8)->publicKey()));
  }
}

TEST(PemPrivateKey, EncryptedFormsAreRefusedWithoutPrompting) {
  for (Kind kind : {Kind::Rsa, Kind::EcdsaP256, Kind::Ed25519, Kind::Dsa}) {
    for (const char* structure : {"PrivateKeyInfo", "type-specific"}) {
      if (kind == Kind::Ed25519 && std::string_view(structure) == "type-specific") continue;
      SCOPED_TRACE(std::string(testkeys::kindName(kind)) + " " + structure);
      const std::string text = testkeys::pem(testkeys::key(kind), structure, "secret");
      auto parsed = parsePrivateKey(text);
      ASSERT_FALSE(parsed.has_value()) << text;
      EXPECT_EQ(parsed.error().message(), kPassphraseProtected);
    }
  }
}

TEST(PemPrivateKey, FindsTheKeyInTheText) {
  const std::string pem = testkeys::pem(testkeys::key(Kind::EcdsaP256), "type-specific");
  std::string crlf;
  for (char c : pem) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  // `openssl ecparam -genkey` output: the curve's parameters come first (P-256's OID).
  const std::string withParams = "-----BEGIN EC PARAMETERS-----\nBggqhkjOPQMBBw==\n-----END EC PARAMETERS-----\n" + pem;
  for (const std::string& text : {"some words before\n" + pem + "and after\n", crlf, withParams}) {
    auto parsed = parsePrivateKey(text);
    EXPECT_TRUE(parsed.has_value()) << parsed.error().message();
  }
}

TEST(PemPrivateKey, TextsWithoutAUsableKeyFail) {
  struct Case {
    const char* name;
    std::string text;
    std::string message;  // exact, when it matters
  };
  const Case cases[] = {
      {"empty", "", std::string(kNoKeyFound)},
      {"a public key line", "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAINdamAGCsQq31Uv+08lkBzoO4XLz2qYjJa8CGmj3B1Ea",
       std::string(kNoKeyFound)},
      {"public key PEM", "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n", ""},
      {"no END line", "-----BEGIN RSA PRIVATE KEY-----\nAAAA\n", ""},
      {"garbage body", "-----BEGIN RSA PRIVATE KEY-----\nAAAA\n-----END RSA PRIVATE KEY-----\n", ""},
      {"key on a curve SSH does not use", testkeys::ecPem("secp256k1"), ""},
      {"RSA under 1024 bits", testkeys::rsaPem(768), ""},
  };
  for (const auto& c : cases) {
    auto parsed = parsePrivateKey(c.text);
    ASSERT_FALSE(parsed.has_value()) << c.name;
    if (!c.message.empty()) {
      EXPECT_EQ(parsed.error().message(), c.message) << c.name;
    }
  }
}

// An RSA key rebuilt from the parameters of the test key, with `adjustD` applied to the private
// exponent on the way; the CRT parameters stay as they were.
std::string rsaPemWithD(const std::function<void(BIGNUM*)>& adjustD) {
  EVP_PKEY* original = testkeys::key(Kind::Rsa);
  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> builder(OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free);
  std::vector<std::unique_ptr<BIGNUM, decltype(&BN_clear_free)>> values;
  for (const char* name : {OSSL_PKEY_PARAM_RSA_N, OSSL_PKEY_PARAM_RSA_E, OSSL_PKEY_PARAM_RSA_D,
                           OSSL_PKEY_PARAM_RSA_FACTOR1, OSSL_PKEY_PARAM_RSA_FACTOR2, OSSL_PKEY_PARAM_RSA_EXPONENT1,
                           OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1}) {
    BIGNUM* value = nullptr;
    EXPECT_EQ(EVP_PKEY_get_bn_param(original, name, &value), 1) << name;
    values.emplace_back(value, BN_clear_free);
    if (std::string_view(name) == OSSL_PKEY_PARAM_RSA_D) adjustD(value);
    EXPECT_EQ(OSSL_PARAM_BLD_push_BN(builder.get(), name, value), 1);
  }
  std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(builder.get()),
                                                                 OSSL_PARAM_free);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr),
                                                                  EVP_PKEY_CTX_free);
  EVP_PKEY* rebuilt = nullptr;
  EXPECT_EQ(EVP_PKEY_fromdata_init(ctx.get()), 1);
  EXPECT_EQ(EVP_PKEY_fromdata(ctx.get(), &rebuilt, EVP_PKEY_KEYPAIR, params.get()), 1);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> owned(rebuilt, EVP_PKEY_free);
  return testkeys::pem(rebuilt, "type-specific");
}

// OpenSSL signs with the CRT parameters and never reads d, so a damaged d went unnoticed at load and
// surfaced only when the key was written in OpenSSH's format (which keeps d, not the CRT exponents)
// and read back: that key could not sign. Found by the private_key fuzz target.
TEST(PemPrivateKey, RsaKeyWhosePrivateExponentDisagreesWithItsCrtExponentsFails) {
  auto intact = parsePrivateKey(rsaPemWithD([](BIGNUM*) {}));
  ASSERT_TRUE(intact.has_value()) << intact.error().message();
  auto written = encodeOpenSSHPrivateKey(**intact, "");
  ASSERT_TRUE(written.has_value());
  EXPECT_TRUE(parsePrivateKey(*written).has_value());

  auto damaged = parsePrivateKey(rsaPemWithD([](BIGNUM* d) { BN_add_word(d, 2); }));
  ASSERT_FALSE(damaged.has_value());
  EXPECT_EQ(damaged.error().message(), "ssh: invalid RSA private key: its exponents do not agree");
}

}  // namespace
}  // namespace talvex::ssh
