// curve25519-sha256 (RFC 8731): X25519 key agreement. The public values are the 32-byte X25519
// keys, carried as strings; K is the 32-byte X25519 output read as an unsigned big-endian number
// and encoded as an mpint (RFC 8731 section 3.1).
#include <openssl/crypto.h>

#include "ssh/kex/methods.h"
#include "ssh/kex/openssl_util.h"
#include "ssh/kex/shared_secret.h"

namespace talvex::ssh::kex_detail {

namespace {

constexpr size_t kX25519KeySize = 32;

class X25519Exchange final : public KeyExchange {
 public:
  explicit X25519Exchange(std::string name) : name_(std::move(name)) {}

  const std::string& name() const override { return name_; }
  const EVP_MD* hash() const override { return EVP_sha256(); }

  base::Result<Bytes> start() override {
    if (key_ || finished_) return base::failf("ssh: {}: exchange already started", name_);
    key_.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"));
    if (!key_) return std::unexpected(opensslError(fmt::format("{}: generating a key", name_)));
    Bytes pub(kX25519KeySize);
    size_t length = pub.size();
    if (EVP_PKEY_get_raw_public_key(key_.get(), pub.data(), &length) <= 0 || length != kX25519KeySize) {
      return std::unexpected(opensslError(fmt::format("{}: reading our public key", name_)));
    }
    return pub;
  }

  void writePublic(Writer& writer, ByteView value) const override { writer.string(value); }
  base::Result<ByteView> readPublic(Reader& reader) const override { return reader.string(); }

  base::Result<SecretBytes> finish(ByteView peerPublic) override {
    if (!key_) return base::failf("ssh: {}: exchange not started or already finished", name_);
    PkeyPtr spent = std::move(key_);  // one exchange per object: the private key goes now, whatever the outcome
    finished_ = true;
    if (peerPublic.size() != kX25519KeySize) {
      return base::failf("ssh: {}: peer public key is {} bytes, want {}", name_, peerPublic.size(), kX25519KeySize);
    }
    PkeyPtr peer(EVP_PKEY_new_raw_public_key_ex(nullptr, "X25519", nullptr, peerPublic.data(), peerPublic.size()));
    if (!peer) return std::unexpected(opensslError(fmt::format("{}: peer public key refused", name_)));
    auto shared = deriveShared(spent.get(), peer.get(), name_);
    // A low-order peer point makes the output all zero (RFC 7748 section 6.1); OpenSSL refuses that
    // inside the derivation already, this check keeps the rule visible here.
    if (!shared) return base::failf("ssh: {}: peer public key gives no shared secret (low-order point?)", name_);
    static const uint8_t zeros[kX25519KeySize] = {};
    if (shared->size() != kX25519KeySize || CRYPTO_memcmp(shared->data(), zeros, kX25519KeySize) == 0) {
      return base::failf("ssh: {}: shared secret is all zero", name_);
    }
    return encodeSharedSecret(shared->view());
  }

 private:
  std::string name_;
  PkeyPtr key_;
  bool finished_ = false;
};

}  // namespace

std::unique_ptr<KeyExchange> makeX25519Exchange(std::string name) {
  return std::make_unique<X25519Exchange>(std::move(name));
}

}  // namespace talvex::ssh::kex_detail
