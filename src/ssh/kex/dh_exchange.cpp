// diffie-hellman-group14-sha1, -group14-sha256 and -group16-sha512 (RFC 4253 section 8, RFC 8268):
// finite-field Diffie-Hellman over the fixed RFC 3526 groups, which OpenSSL knows by name. e and f
// travel as mpints; f must satisfy 1 < f < p-1, and K = f^x mod p is encoded as an mpint.
#include <openssl/core_names.h>

#include "ssh/kex/methods.h"
#include "ssh/kex/openssl_util.h"
#include "ssh/kex/shared_secret.h"

namespace talvex::ssh::kex_detail {

namespace {

class DhExchange final : public KeyExchange {
 public:
  DhExchange(std::string name, std::string group, int exponentBits, const EVP_MD* hash)
      : name_(std::move(name)), group_(std::move(group)), exponentBits_(exponentBits), hash_(hash) {}

  const std::string& name() const override { return name_; }
  const EVP_MD* hash() const override { return hash_; }

  base::Result<Bytes> start() override {
    if (key_ || finished_) return base::failf("ssh: {}: exchange already started", name_);
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr));
    int exponentBits = exponentBits_;
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group_.data(), 0),
        OSSL_PARAM_construct_int(OSSL_PKEY_PARAM_DH_PRIV_LEN, &exponentBits),
        OSSL_PARAM_construct_end(),
    };
    EVP_PKEY* raw = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0 || EVP_PKEY_CTX_set_params(ctx.get(), params) <= 0 ||
        EVP_PKEY_generate(ctx.get(), &raw) <= 0) {
      return std::unexpected(opensslError(fmt::format("{}: generating a key", name_)));
    }
    key_.reset(raw);
    BIGNUM* p = nullptr;
    BIGNUM* e = nullptr;
    bool ok = EVP_PKEY_get_bn_param(key_.get(), OSSL_PKEY_PARAM_FFC_P, &p) > 0 &&
              EVP_PKEY_get_bn_param(key_.get(), OSSL_PKEY_PARAM_PUB_KEY, &e) > 0;
    prime_.reset(p);
    BnPtr pub(e);
    if (!ok) return std::unexpected(opensslError(fmt::format("{}: reading our public value", name_)));
    Bytes magnitude(BN_num_bytes(pub.get()));
    BN_bn2bin(pub.get(), magnitude.data());
    return magnitude;
  }

  void writePublic(Writer& writer, ByteView value) const override { writer.mpintUnsigned(value); }

  // The mpint's magnitude without leading zero bytes, the form start() returns, so that writePublic
  // re-encodes a peer's value exactly as the peer's own (minimal) encoding.
  base::Result<ByteView> readPublic(Reader& reader) const override {
    auto value = reader.mpint();
    if (!value) return std::unexpected(value.error());
    size_t skip = 0;
    while (skip < value->size() && (*value)[skip] == 0) ++skip;
    return value->subspan(skip);
  }

  base::Result<SecretBytes> finish(ByteView peerPublic) override {
    if (!key_) return base::failf("ssh: {}: exchange not started or already finished", name_);
    PkeyPtr spent = std::move(key_);  // one exchange per object: the private key goes now, whatever the outcome
    finished_ = true;
    auto peer = peerKey(peerPublic);
    if (!peer) return std::unexpected(peer.error());
    auto shared = deriveShared(spent.get(), peer->get(), name_);
    if (!shared) return std::unexpected(shared.error());
    return encodeSharedSecret(shared->view());
  }

 private:
  // f outside (1, p-1) would confine K to a handful of values an attacker can predict (RFC 4253
  // section 8, RFC 8268 section 4). In a safe-prime group that range leaves only the subgroups of
  // order q and 2q, so no further membership test is made.
  base::Result<PkeyPtr> peerKey(ByteView magnitude) const {
    BnPtr f(BN_bin2bn(magnitude.data(), int(magnitude.size()), nullptr));
    BnPtr pMinusOne(BN_dup(prime_.get()));
    if (!f || !pMinusOne || !BN_sub_word(pMinusOne.get(), 1)) {
      return std::unexpected(opensslError(fmt::format("{}: reading the peer's value", name_)));
    }
    if (BN_cmp(f.get(), BN_value_one()) <= 0 || BN_cmp(f.get(), pMinusOne.get()) >= 0) {
      return base::failf("ssh: {}: peer public value out of range (need 1 < f < p-1)", name_);
    }
    ParamBldPtr builder(OSSL_PARAM_BLD_new());
    if (!builder ||
        !OSSL_PARAM_BLD_push_utf8_string(builder.get(), OSSL_PKEY_PARAM_GROUP_NAME, group_.c_str(), 0) ||
        !OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_PUB_KEY, f.get())) {
      return std::unexpected(opensslError(fmt::format("{}: building the peer key", name_)));
    }
    ParamPtr params(OSSL_PARAM_BLD_to_param(builder.get()));
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr));
    EVP_PKEY* raw = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
        EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) <= 0) {
      return std::unexpected(opensslError(fmt::format("{}: peer public value refused", name_)));
    }
    return PkeyPtr(raw);
  }

  std::string name_;
  std::string group_;
  int exponentBits_;
  const EVP_MD* hash_;
  PkeyPtr key_;
  BnPtr prime_;
  bool finished_ = false;
};

}  // namespace

std::unique_ptr<KeyExchange> makeDhExchange(std::string name, std::string group, int exponentBits,
                                            const EVP_MD* hash) {
  return std::make_unique<DhExchange>(std::move(name), std::move(group), exponentBits, hash);
}

}  // namespace talvex::ssh::kex_detail
