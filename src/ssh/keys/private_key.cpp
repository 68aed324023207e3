// Finding the private key in a text (the first PEM block that holds one) and handing it to the
// right reader: our own for the OpenSSH container, OpenSSL's decoder for the PEM forms. Also the
// two ways a fresh Ed25519 key is made.
#include "ssh/keys/private_key.h"

#include <climits>
#include <optional>
#include <string>

#include "ssh/keys/openssh_key_file.h"
#include "ssh/keys/openssl_signer.h"
#include "ssh/keys/ossl.h"

namespace talvex::ssh {

namespace {

struct PemBlock {
  std::string_view label;  // "RSA PRIVATE KEY"
  std::string_view body;   // headers and base64, between the armour lines
  std::string_view whole;  // from "-----BEGIN" through the END line's dashes
};

constexpr std::string_view kBeginPrefix = "-----BEGIN ";
constexpr std::string_view kDashes = "-----";

// The next PEM block at or after `from`, or none; a block without its END line is an error.
base::Result<std::optional<PemBlock>> nextPemBlock(std::string_view text, size_t& from) {
  size_t begin = text.find(kBeginPrefix, from);
  if (begin == std::string_view::npos) return std::nullopt;
  size_t labelStart = begin + kBeginPrefix.size();
  size_t labelEnd = text.find(kDashes, labelStart);
  size_t lineEnd = text.find('\n', labelStart);
  if (labelEnd == std::string_view::npos || (lineEnd != std::string_view::npos && lineEnd < labelEnd)) {
    return base::fail("ssh: malformed PEM armour");
  }
  PemBlock block;
  block.label = text.substr(labelStart, labelEnd - labelStart);
  std::string endLine = std::string("-----END ") + std::string(block.label) + std::string(kDashes);
  size_t end = text.find(endLine, labelEnd);
  if (end == std::string_view::npos) return base::failf("ssh: PEM block {:?} has no END line", block.label);
  size_t bodyStart = labelEnd + kDashes.size();
  block.body = text.substr(bodyStart, end - bodyStart);
  block.whole = text.substr(begin, end + endLine.size() - begin);
  from = end + endLine.size();
  return block;
}

bool isPemPrivateKey(std::string_view label) {
  return label == "RSA PRIVATE KEY" || label == "EC PRIVATE KEY" || label == "DSA PRIVATE KEY" ||
         label == "PRIVATE KEY";
}

// RFC 1421 encryption headers, as OpenSSL writes them for traditional keys with a passphrase.
bool hasEncryptionHeader(std::string_view body) {
  size_t at = body.find("Proc-Type:");
  if (at == std::string_view::npos) return false;
  std::string_view line = body.substr(at, body.find('\n', at) - at);
  return line.find("ENCRYPTED") != std::string_view::npos;
}

// Called by OpenSSL's decoder when the key is encrypted: we never have a passphrase, and must not
// let OpenSSL fall back to asking on the terminal.
int refusePassphrase(char*, size_t, size_t*, const OSSL_PARAM[], void* asked) {
  *static_cast<bool*>(asked) = true;
  return 0;
}

base::Result<SignerPtr> decodePem(std::string_view pem) {
  if (pem.size() > size_t(INT_MAX)) return base::fail("ssh: PEM block too large");
  ossl::BioPtr bio(BIO_new_mem_buf(pem.data(), int(pem.size())));
  EVP_PKEY* raw = nullptr;
  ossl::DecoderCtxPtr decoder(
      OSSL_DECODER_CTX_new_for_pkey(&raw, "PEM", nullptr, nullptr, EVP_PKEY_KEYPAIR, nullptr, nullptr));
  bool asked = false;
  if (!bio || !decoder || OSSL_DECODER_CTX_set_passphrase_cb(decoder.get(), refusePassphrase, &asked) != 1) {
    return std::unexpected(ossl::error("PEM decoder"));
  }
  if (OSSL_DECODER_from_bio(decoder.get(), bio.get()) != 1 || raw == nullptr) {
    if (asked) {
      ossl::clearErrors();
      return base::fail(std::string(kPassphraseProtected));
    }
    return std::unexpected(ossl::error("cannot decode PEM private key"));
  }
  auto signer = detail::OpensslSigner::create(ossl::PkeyPtr(raw));
  if (!signer) return std::unexpected(signer.error());
  return SignerPtr(std::move(*signer));
}

}  // namespace

base::Result<PrivateKeyFile> parsePrivateKeyFile(std::string_view pemText) {
  size_t from = 0;
  while (true) {
    auto block = nextPemBlock(pemText, from);
    if (!block) return std::unexpected(block.error());
    if (!block->has_value()) return base::fail(std::string(kNoKeyFound));
    const PemBlock& pem = **block;
    if (pem.label == "OPENSSH PRIVATE KEY") return detail::parseOpenSSHKeyBody(pem.body);
    if (pem.label == "ENCRYPTED PRIVATE KEY") return base::fail(std::string(kPassphraseProtected));
    if (isPemPrivateKey(pem.label)) {
      if (hasEncryptionHeader(pem.body)) return base::fail(std::string(kPassphraseProtected));
      auto signer = decodePem(pem.whole);
      if (!signer) return std::unexpected(signer.error());
      return PrivateKeyFile{std::move(*signer), std::string()};
    }
    // `openssl ecparam -genkey` writes the curve's parameters before the key itself.
    if (pem.label == "EC PARAMETERS") continue;
    return base::failf("ssh: unsupported PEM block {:?}", pem.label);
  }
}

base::Result<SignerPtr> parsePrivateKey(std::string_view pemText) {
  auto file = parsePrivateKeyFile(pemText);
  if (!file) return std::unexpected(file.error());
  return std::move(file->signer);
}

base::Result<SignerPtr> generateEd25519() {
  // OpenSSL's generator draws from its DRBG, which the operating system's random source seeds.
  ossl::PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (!key) return std::unexpected(ossl::error("generating Ed25519 key"));
  auto signer = detail::OpensslSigner::create(std::move(key));
  if (!signer) return std::unexpected(signer.error());
  return SignerPtr(std::move(*signer));
}

base::Result<SignerPtr> ed25519FromSeed(ByteView seed32) {
  if (seed32.size() != 32) return base::failf("ssh: Ed25519 seed of {} bytes, want 32", seed32.size());
  ossl::PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed32.data(), seed32.size()));
  if (!key) return std::unexpected(ossl::error("Ed25519 private key"));
  auto signer = detail::OpensslSigner::create(std::move(key));
  if (!signer) return std::unexpected(signer.error());
  return SignerPtr(std::move(*signer));
}

}  // namespace talvex::ssh
