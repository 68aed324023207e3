// ecdh-sha2-nistp256/384/521 (RFC 5656 section 4): elliptic-curve Diffie-Hellman over the NIST
// curves. Public values are uncompressed points (0x04 || X || Y) carried as strings; the peer's point
// must lie on the curve, and K is the x coordinate of the shared point as an mpint.
#include <openssl/core_names.h>

#include "ssh/kex/methods.h"
#include "ssh/kex/openssl_util.h"
#include "ssh/kex/shared_secret.h"

namespace talvex::ssh::kex_detail {

namespace {

constexpr uint8_t kUncompressedPoint = 0x04;

class EcdhExchange final : public KeyExchange {
 public:
  EcdhExchange(std::string name, std::string curve, size_t fieldBytes, const EVP_MD* hash)
      : name_(std::move(name)), curve_(std::move(curve)), pointSize_(1 + 2 * fieldBytes), hash_(hash) {}

  const std::string& name() const override { return name_; }
  const EVP_MD* hash() const override { return hash_; }

  base::Result<Bytes> start() override {
    if (key_ || finished_) return base::failf("ssh: {}: exchange already started", name_);
    key_.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve_.c_str()));
    if (!key_) return std::unexpected(opensslError(fmt::format("{}: generating a key", name_)));
    Bytes point(pointSize_);
    size_t length = 0;
    if (EVP_PKEY_get_octet_string_param(key_.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size(), &length) <= 0) {
      return std::unexpected(opensslError(fmt::format("{}: reading our public point", name_)));
    }
    // OpenSSL's default point format is uncompressed; the wire format requires it, so check.
    if (length != pointSize_ || point[0] != kUncompressedPoint) {
      return base::failf("ssh: {}: our public point is not in uncompressed form", name_);
    }
    return point;
  }

  void writePublic(Writer& writer, ByteView value) const override { writer.string(value); }
  base::Result<ByteView> readPublic(Reader& reader) const override { return reader.string(); }

  base::Result<SecretBytes> finish(ByteView peerPublic) override {
    if (!key_) return base::failf("ssh: {}: exchange not started or already finished", name_);
    PkeyPtr spent = std::move(key_);  // one exchange per object: the private key goes now, whatever the outcome
    finished_ = true;
    if (peerPublic.size() != pointSize_ || peerPublic[0] != kUncompressedPoint) {
      return base::failf("ssh: {}: peer public point is not an uncompressed point of {} bytes", name_, pointSize_);
    }
    auto peer = peerKey(peerPublic);
    if (!peer) return std::unexpected(peer.error());
    auto shared = deriveShared(spent.get(), peer->get(), name_);
    if (!shared) return std::unexpected(shared.error());
    return encodeSharedSecret(shared->view());
  }

 private:
  // Decoding the point already refuses one off the curve; the full public-key check (which also
  // rules out the point at infinity and a wrong order) makes that explicit rather than incidental.
  base::Result<PkeyPtr> peerKey(ByteView point) const {
    ParamBldPtr builder(OSSL_PARAM_BLD_new());
    if (!builder ||
        !OSSL_PARAM_BLD_push_utf8_string(builder.get(), OSSL_PKEY_PARAM_GROUP_NAME, curve_.c_str(), 0) ||
        !OSSL_PARAM_BLD_push_octet_string(builder.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size())) {
      return std::unexpected(opensslError(fmt::format("{}: building the peer key", name_)));
    }
    ParamPtr params(OSSL_PARAM_BLD_to_param(builder.get()));
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    EVP_PKEY* raw = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
        EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) <= 0) {
      return std::unexpected(opensslError(fmt::format("{}: peer public point is not on the curve", name_)));
    }
    PkeyPtr peer(raw);
    PkeyCtxPtr check(EVP_PKEY_CTX_new_from_pkey(nullptr, peer.get(), nullptr));
    if (!check || EVP_PKEY_public_check(check.get()) <= 0) {
      return std::unexpected(opensslError(fmt::format("{}: peer public point is invalid", name_)));
    }
    return peer;
  }

  std::string name_;
  std::string curve_;
  size_t pointSize_;
  const EVP_MD* hash_;
  PkeyPtr key_;
  bool finished_ = false;
};

}  // namespace

std::unique_ptr<KeyExchange> makeEcdhExchange(std::string name, std::string curve, size_t fieldBytes,
                                              const EVP_MD* hash) {
  return std::make_unique<EcdhExchange>(std::move(name), std::move(curve), fieldBytes, hash);
}

}  // namespace talvex::ssh::kex_detail
