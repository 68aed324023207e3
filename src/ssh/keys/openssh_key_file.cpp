// Reading and writing the OpenSSH private-key container. Layout: "openssh-key-v1\0", string
// cipher, string kdf, string kdf options, uint32 key count, string public key, string private
// section; the private section is uint32 check, uint32 check, string type, the type's private
// fields, string comment, and padding 1, 2, 3, ... to the cipher's block size (8 for "none").
// Private bytes stay in SecretBytes or are wiped before their buffers are released.
#include "base/base64.h"
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "ssh/keys/base64.h"
#include "ssh/keys/field_reader.h"
#include "ssh/keys/key_types.h"
#include "ssh/keys/openssh_key_file.h"
#include "ssh/keys/openssl_signer.h"

namespace talvex::ssh::detail {

namespace {

constexpr std::string_view kMagic{"openssh-key-v1\0", 15};
constexpr std::string_view kNone = "none";
constexpr size_t kBlockSize = 8;
constexpr size_t kLineWidth = 70;
constexpr std::string_view kBegin = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
constexpr std::string_view kEnd = "-----END OPENSSH PRIVATE KEY-----\n";

// Wipes a buffer that held private bytes before it goes.
struct Wiper {
  Bytes& bytes;
  ~Wiper() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

base::Result<void> pushNumber(OSSL_PARAM_BLD* builder, const char* name, ByteView value, bool secret,
                              std::vector<ossl::BnPtr>& keep) {
  auto number = ossl::bignum(value, secret);
  if (!number) return std::unexpected(number.error());
  if (OSSL_PARAM_BLD_push_BN(builder, name, number->get()) != 1) return std::unexpected(ossl::error("key parameters"));
  keep.push_back(std::move(*number));  // the builder refers to it until the key is made
  return {};
}

base::Result<ossl::PkeyPtr> readEd25519(FieldReader& fields) {
  ByteView publicKey = fields.string();
  ByteView secret = fields.string();  // seed || public key
  if (fields.ok() && (publicKey.size() != 32 || secret.size() != 64)) fields.fail("Ed25519 key of the wrong size");
  if (fields.ok() && CRYPTO_memcmp(secret.data() + 32, publicKey.data(), 32) != 0) {
    fields.fail("Ed25519 public key differs from the one in the private key");
  }
  if (auto ok = fields.check("OpenSSH private key"); !ok) return std::unexpected(ok.error());
  ossl::PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, secret.data(), 32));
  if (!key) return std::unexpected(ossl::error("Ed25519 private key"));
  return key;
}

base::Result<ossl::PkeyPtr> readRsa(FieldReader& fields) {
  ByteView n = withoutLeadingZeros(fields.mpint());
  ByteView e = fields.mpint();
  ByteView d = fields.mpint();
  ByteView iqmp = fields.mpint();
  ByteView p = fields.mpint();
  ByteView q = fields.mpint();
  // Bound every number before any arithmetic on it; the public half is checked in full later.
  if (fields.ok() && n.size() > size_t(kRsaMaxBits / 8)) fields.fail("RSA key too large");
  for (ByteView value : {e, d, iqmp, p, q}) {
    if (fields.ok() && withoutLeadingZeros(value).size() > n.size()) fields.fail("RSA key number too large");
  }
  if (auto ok = fields.check("OpenSSH private key"); !ok) return std::unexpected(ok.error());

  auto bnP = ossl::bignum(p, true);
  auto bnQ = ossl::bignum(q, true);
  auto bnD = ossl::bignum(d, true);
  ossl::BnCtxPtr ctx(BN_CTX_secure_new());
  ossl::BnPtr dmp1(BN_secure_new()), dmq1(BN_secure_new()), p1(BN_secure_new()), q1(BN_secure_new());
  if (!bnP || !bnQ || !bnD || !ctx || !dmp1 || !dmq1 || !p1 || !q1) return std::unexpected(ossl::error("RSA key"));
  // The file has no CRT exponents; OpenSSL wants them, and they follow from d, p and q.
  if (BN_is_zero(bnP->get()) || BN_is_zero(bnQ->get()) || !BN_sub(p1.get(), bnP->get(), BN_value_one()) ||
      !BN_sub(q1.get(), bnQ->get(), BN_value_one()) || !BN_mod(dmp1.get(), bnD->get(), p1.get(), ctx.get()) ||
      !BN_mod(dmq1.get(), bnD->get(), q1.get(), ctx.get())) {
    return std::unexpected(ossl::error("invalid RSA private key"));
  }

  ossl::ParamBldPtr builder(OSSL_PARAM_BLD_new());
  if (!builder) return std::unexpected(ossl::error("RSA key"));
  std::vector<ossl::BnPtr> keep;
  struct Field {
    const char* name;
    ByteView value;
    bool secret;
  };
  for (const Field& field :
       {Field{OSSL_PKEY_PARAM_RSA_N, n, false}, Field{OSSL_PKEY_PARAM_RSA_E, e, false},
        Field{OSSL_PKEY_PARAM_RSA_D, d, true}, Field{OSSL_PKEY_PARAM_RSA_FACTOR1, p, true},
        Field{OSSL_PKEY_PARAM_RSA_FACTOR2, q, true}, Field{OSSL_PKEY_PARAM_RSA_COEFFICIENT1, iqmp, true}}) {
    if (auto pushed = pushNumber(builder.get(), field.name, field.value, field.secret, keep); !pushed) {
      return std::unexpected(pushed.error());
    }
  }
  if (OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, dmp1.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, dmq1.get()) != 1) {
    return std::unexpected(ossl::error("RSA key"));
  }
  return ossl::keyFromParams("RSA", EVP_PKEY_KEYPAIR, builder.get());
}

base::Result<ossl::PkeyPtr> readEcdsa(std::string_view type, FieldReader& fields) {
  const EcdsaCurve* curve = ecdsaCurveByType(type);
  std::string_view curveId = fields.text();
  ByteView point = fields.string();
  ByteView secret = fields.mpint();
  if (fields.ok() && curveId != curve->curveId) {
    fields.fail(fmt::format("curve {:?} does not match key type {}", curveId, type));
  }
  if (fields.ok() && withoutLeadingZeros(secret).size() > curve->fieldBytes) fields.fail("ECDSA private key too large");
  if (auto ok = fields.check("OpenSSH private key"); !ok) return std::unexpected(ok.error());

  ossl::ParamBldPtr builder(OSSL_PARAM_BLD_new());
  std::vector<ossl::BnPtr> keep;
  if (!builder ||
      OSSL_PARAM_BLD_push_utf8_string(builder.get(), OSSL_PKEY_PARAM_GROUP_NAME, curve->groupName, 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(builder.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) != 1) {
    return std::unexpected(ossl::error("ECDSA key"));
  }
  if (auto pushed = pushNumber(builder.get(), OSSL_PKEY_PARAM_PRIV_KEY, secret, true, keep); !pushed) {
    return std::unexpected(pushed.error());
  }
  return ossl::keyFromParams("EC", EVP_PKEY_KEYPAIR, builder.get());
}

base::Result<ossl::PkeyPtr> readDsa(FieldReader& fields) {
  ByteView values[5];  // p, q, g, y, x
  for (auto& value : values) value = fields.mpint();
  for (const auto& value : values) {
    // 1024-bit p is all ssh-dss allows; the public half is checked in full later.
    if (fields.ok() && withoutLeadingZeros(value).size() > 128) fields.fail("DSA key number too large");
  }
  if (auto ok = fields.check("OpenSSH private key"); !ok) return std::unexpected(ok.error());
  ossl::ParamBldPtr builder(OSSL_PARAM_BLD_new());
  if (!builder) return std::unexpected(ossl::error("DSA key"));
  std::vector<ossl::BnPtr> keep;
  const char* names[5] = {OSSL_PKEY_PARAM_FFC_P, OSSL_PKEY_PARAM_FFC_Q, OSSL_PKEY_PARAM_FFC_G, OSSL_PKEY_PARAM_PUB_KEY,
                          OSSL_PKEY_PARAM_PRIV_KEY};
  for (size_t i = 0; i < 5; ++i) {
    if (auto pushed = pushNumber(builder.get(), names[i], values[i], i == 4, keep); !pushed) {
      return std::unexpected(pushed.error());
    }
  }
  return ossl::keyFromParams("DSA", EVP_PKEY_KEYPAIR, builder.get());
}

base::Result<ossl::PkeyPtr> readPrivateFields(std::string_view type, FieldReader& fields) {
  if (type == kEd25519) return readEd25519(fields);
  if (type == kRsa) return readRsa(fields);
  if (ecdsaCurveByType(type) != nullptr) return readEcdsa(type, fields);
  if (type == kDss) return readDsa(fields);
  return base::failf("ssh: unsupported private key type {:?}", type);
}

// The type's private fields, in the order readPrivateFields reads them.
base::Result<void> writePrivateFields(const OpensslSigner& signer, Writer& out) {
  EVP_PKEY* key = signer.pkey();
  // For every type but RSA the private fields are the public ones followed by the secret.
  Reader publicBlob(signer.publicKey()->blob());
  (void)publicBlob.string();
  const ByteView publicFields = publicBlob.rest();
  switch (signer.kind()) {
    case KeyKind::Ed25519: {
      SecretBytes secret(64);
      size_t length = 32;
      if (EVP_PKEY_get_raw_private_key(key, secret.data(), &length) != 1 || length != 32) {
        return std::unexpected(ossl::error("Ed25519 private key"));
      }
      length = 32;
      if (EVP_PKEY_get_raw_public_key(key, secret.data() + 32, &length) != 1 || length != 32) {
        return std::unexpected(ossl::error("Ed25519 public key"));
      }
      out.raw(publicFields).string(secret.view());
      return {};
    }
    case KeyKind::Rsa: {
      for (const char* name :
           {OSSL_PKEY_PARAM_RSA_N, OSSL_PKEY_PARAM_RSA_E, OSSL_PKEY_PARAM_RSA_D, OSSL_PKEY_PARAM_RSA_COEFFICIENT1,
            OSSL_PKEY_PARAM_RSA_FACTOR1, OSSL_PKEY_PARAM_RSA_FACTOR2}) {
        auto value = ossl::bnParam(key, name);
        if (!value) return std::unexpected(value.error());
        ossl::writeMpint(out, value->get());
      }
      return {};
    }
    case KeyKind::Ecdsa:
    case KeyKind::Dsa: {
      auto secret = ossl::bnParam(key, OSSL_PKEY_PARAM_PRIV_KEY);
      if (!secret) return std::unexpected(secret.error());
      out.raw(publicFields);
      ossl::writeMpint(out, secret->get());
      return {};
    }
  }
  return base::fail("ssh: unsupported private key type");
}

}  // namespace

base::Result<PrivateKeyFile> parseOpenSSHKeyBody(std::string_view base64Body) {
  std::string compact;
  compact.reserve(base64Body.size());
  for (char c : base64Body) {
    if (c != '\n' && c != '\r' && c != ' ' && c != '\t') compact += c;
  }
  auto decoded = decodeBase64Secret(compact);
  OPENSSL_cleanse(compact.data(), compact.size());
  if (!decoded) return std::unexpected(inContext("malformed OpenSSH private key", decoded.error()));

  Reader in(decoded->view());
  auto magic = in.raw(kMagic.size());
  if (!magic || asText(*magic) != kMagic) return base::fail("ssh: malformed OpenSSH private key: bad magic");
  FieldReader outer(in);
  std::string_view cipher = outer.text();
  std::string_view kdf = outer.text();
  ByteView kdfOptions = outer.string();
  uint32_t count = outer.u32();
  ByteView publicBlob = outer.string();
  ByteView privateSection = outer.string();
  outer.expectEnd();
  if (auto ok = outer.check("OpenSSH private key"); !ok) return std::unexpected(ok.error());
  if (cipher != kNone) return base::fail(std::string(kPassphraseProtected));
  if (kdf != kNone || !kdfOptions.empty()) return base::fail("ssh: malformed OpenSSH private key: kdf without cipher");
  if (count != 1) return base::failf("ssh: OpenSSH private key file holds {} keys, want 1", count);
  if (privateSection.size() % kBlockSize != 0) {
    return base::fail("ssh: malformed OpenSSH private key: private section not a whole number of blocks");
  }

  Reader section(privateSection);
  FieldReader fields(section);
  uint32_t check1 = fields.u32();
  uint32_t check2 = fields.u32();
  std::string_view type = fields.text();
  if (fields.ok() && check1 != check2) fields.fail("check values differ");
  if (auto ok = fields.check("OpenSSH private key"); !ok) return std::unexpected(ok.error());
  auto key = readPrivateFields(type, fields);
  if (!key) return std::unexpected(key.error());
  std::string_view comment = fields.text();
  ByteView padding = section.takeRest();
  for (size_t i = 0; fields.ok() && i < padding.size(); ++i) {
    if (padding[i] != uint8_t(i + 1)) fields.fail("bad padding");
  }
  if (auto ok = fields.check("OpenSSH private key"); !ok) return std::unexpected(ok.error());

  auto signer = OpensslSigner::create(std::move(*key));
  if (!signer) return std::unexpected(signer.error());
  if (!std::equal(publicBlob.begin(), publicBlob.end(), (*signer)->publicKey()->blob().begin(),
                  (*signer)->publicKey()->blob().end())) {
    return base::fail("ssh: OpenSSH private key: public key does not match the private key");
  }
  return PrivateKeyFile{std::move(*signer), std::string(comment)};
}

}  // namespace talvex::ssh::detail

namespace talvex::ssh {

base::Result<std::string> encodeOpenSSHPrivateKey(const Signer& signer, std::string_view comment) {
  const auto* own = dynamic_cast<const detail::OpensslSigner*>(&signer);
  if (own == nullptr) return base::fail("ssh: only keys loaded or made by this program can be written out");
  const Bytes& publicBlob = own->publicKey()->blob();

  uint8_t checkBytes[4];
  if (RAND_bytes(checkBytes, sizeof(checkBytes)) != 1) return std::unexpected(ossl::error("random check value"));
  const uint32_t check =
      uint32_t(checkBytes[0]) << 24 | uint32_t(checkBytes[1]) << 16 | uint32_t(checkBytes[2]) << 8 | checkBytes[3];

  // Reserved up front so the buffers never reallocate and leave private bytes behind.
  Writer section(8 * publicBlob.size() + comment.size() + 256);
  section.u32(check).u32(check).string(own->publicKey()->type());
  if (auto written = detail::writePrivateFields(*own, section); !written) {
    Bytes partial = section.take();
    detail::Wiper wipe{partial};
    return std::unexpected(written.error());
  }
  section.string(comment);
  for (uint8_t pad = 1; section.size() % detail::kBlockSize != 0; ++pad) section.byte(pad);
  Bytes sectionBytes = section.take();
  detail::Wiper wipeSection{sectionBytes};

  Writer file(sectionBytes.size() + publicBlob.size() + 64);
  file.raw(detail::kMagic).string(detail::kNone).string(detail::kNone).string("").u32(1).string(publicBlob);
  file.string(sectionBytes);
  Bytes fileBytes = file.take();
  detail::Wiper wipeFile{fileBytes};

  std::string body = base::base64Encode(fileBytes);
  std::string out;
  out.reserve(detail::kBegin.size() + body.size() + body.size() / detail::kLineWidth + 1 + detail::kEnd.size());
  out += detail::kBegin;
  for (size_t at = 0; at < body.size(); at += detail::kLineWidth) {
    out.append(body, at, detail::kLineWidth);
    out += '\n';
  }
  out += detail::kEnd;
  OPENSSL_cleanse(body.data(), body.size());
  return out;
}

}  // namespace talvex::ssh
