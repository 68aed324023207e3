// The exchange hash H and the derivation of keys from K and H. K only ever reaches the digest
// directly from its SecretBytes, never through an intermediate buffer.
#include "ssh/kex/exchange_hash.h"

#include "ssh/kex/openssl_util.h"
#include "ssh/wire/writer.h"

namespace talvex::ssh {

using kex_detail::MdCtxPtr;

namespace {

bool digestUpdate(EVP_MD_CTX* ctx, ByteView bytes) { return EVP_DigestUpdate(ctx, bytes.data(), bytes.size()) > 0; }

}  // namespace

Bytes exchangeHash(const KeyExchange& method, const ExchangeHashInputs& inputs, const SecretBytes& sharedSecret) {
  Writer head;
  head.string(inputs.clientVersion)
      .string(inputs.serverVersion)
      .string(inputs.clientKexInit)
      .string(inputs.serverKexInit)
      .string(inputs.hostKeyBlob);
  method.writePublic(head, inputs.clientPublic);
  method.writePublic(head, inputs.serverPublic);

  MdCtxPtr ctx(EVP_MD_CTX_new());
  Bytes hash(EVP_MAX_MD_SIZE);
  unsigned int length = 0;
  if (!ctx || EVP_DigestInit_ex(ctx.get(), method.hash(), nullptr) <= 0 || !digestUpdate(ctx.get(), head.bytes()) ||
      !digestUpdate(ctx.get(), sharedSecret.view()) || EVP_DigestFinal_ex(ctx.get(), hash.data(), &length) <= 0) {
    return {};
  }
  hash.resize(length);
  return hash;
}

SecretBytes deriveKey(const EVP_MD* hash, const SecretBytes& sharedSecret, ByteView exchangeHash, char letter,
                      ByteView sessionId, size_t length) {
  const size_t blockSize = size_t(EVP_MD_get_size(hash));
  const size_t blocks = (length + blockSize - 1) / blockSize;
  // Whole digests first, cut to `length` at the end: each extension block hashes every block before
  // it in full (K2 = HASH(K || H || K1), K3 = HASH(K || H || K1 || K2), ...).
  SecretBytes out(blocks * blockSize);
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx) return {};
  const uint8_t letterByte = uint8_t(letter);
  for (size_t i = 0; i < blocks; ++i) {
    bool ok = EVP_DigestInit_ex(ctx.get(), hash, nullptr) > 0 && digestUpdate(ctx.get(), sharedSecret.view()) &&
              digestUpdate(ctx.get(), exchangeHash);
    if (i == 0) {
      ok = ok && digestUpdate(ctx.get(), ByteView(&letterByte, 1)) && digestUpdate(ctx.get(), sessionId);
    } else {
      ok = ok && digestUpdate(ctx.get(), ByteView(out.data(), i * blockSize));
    }
    ok = ok && EVP_DigestFinal_ex(ctx.get(), out.data() + i * blockSize, nullptr) > 0;
    if (!ok) return {};
  }
  out.resize(length);
  return out;
}

}  // namespace talvex::ssh
