// The fuzz targets' fixed keys and input records.
#include "fuzz_support.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "ssh/keys/private_key.h"

namespace talvex::fuzz {

namespace {

// Seed byte i is first + 7*i modulo 256, e.g. first 0x11 gives 0x11, 0x18, 0x1f, and so on.
ssh::SignerPtr fromSeed(uint8_t first) {
  std::array<uint8_t, 32> seed;
  for (size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<uint8_t>(first + i * 7);
  auto signer = ssh::ed25519FromSeed(seed);
  check(signer.has_value(), "making a fixed Ed25519 key");
  return *signer;
}

// An OpenSSL RSA key is written as PEM into a memory BIO, and that text is loaded through
// parsePrivateKey, the same reader a key file goes through.
ssh::SignerPtr makeRsa() {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(1024)),
                                                          EVP_PKEY_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  check(key && bio && PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "making an RSA key");
  char* data = nullptr;
  // BIO_get_mem_data points data at the BIO's own buffer, so the parse must happen before bio is
  // freed at the end of the scope.
  long size = BIO_get_mem_data(bio.get(), &data);
  auto signer = ssh::parsePrivateKey(std::string_view(data, static_cast<size_t>(size)));
  check(signer.has_value(), "loading the RSA key");
  return *signer;
}

}  // namespace

ssh::SignerPtr hostKey() {
  // The static is built on the first call, and every later call returns that same key.
  static const ssh::SignerPtr key = fromSeed(0x11);
  return key;
}

ssh::SignerPtr userEd25519Key() {
  static const ssh::SignerPtr key = fromSeed(0x5a);
  return key;
}

ssh::SignerPtr userRsaKey() {
  static const ssh::SignerPtr key = makeRsa();
  return key;
}

// Byte i is salt*31 + kind*17 + i modulo 256; e.g. salt 7 and kind 2 (the key) give 251, 252, 253,
// 254, 255, 0, ...
ssh::DirectionKeys fixedKeys(std::string_view cipher, std::string_view mac, uint8_t salt) {
  auto lengths = ssh::keyLengths(cipher, mac);
  check(lengths.has_value(), "key lengths of a supported suite");
  auto fill = [salt](size_t size, uint8_t kind) {
    ssh::SecretBytes bytes(size);
    for (size_t i = 0; i < size; ++i) bytes.data()[i] = static_cast<uint8_t>(salt * 31 + kind * 17 + i);
    return bytes;
  };
  return ssh::DirectionKeys{fill(lengths->iv, 1), fill(lengths->key, 2), fill(lengths->macKey, 3)};
}

ssh::ByteView nextRecord(ssh::Reader& in) {
  // One byte left cannot hold a length, so it is consumed; this empties the reader, and callers
  // looping until atEnd stop.
  if (in.remaining() < 2) {
    in.takeRest();
    return {};
  }
  ssh::ByteView header = *in.raw(2);
  // Big-endian: header bytes 0x01 0x02 give a length of 258.
  size_t length = size_t{header[0]} << 8 | header[1];
  // A length past the end is clamped to what remains, so a short input yields its tail instead of
  // failing.
  return *in.raw(std::min(length, in.remaining()));
}

void check(bool condition, std::string_view what) {
  if (condition) return;
  std::fprintf(stderr, "fuzz invariant broken: %.*s\n", static_cast<int>(what.size()), what.data());
  // Aborting makes the fuzzer record the input as a crash.
  std::abort();
}

}  // namespace talvex::fuzz
