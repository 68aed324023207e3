// Packet protection throughput: one packet sealed and opened again per iteration, for each suite at
// the relay's packet size (32 KiB) and at 1 KiB, next to the same OpenSSL primitives called directly
// over the same bytes (same keys and sizes; encrypt, MAC or tag, verify, decrypt) with nothing of
// ours around them. The difference is what our framing, padding, copies and per-packet context work
// cost; the table printed at the end gives our share of the raw rate for each case.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "ssh/cipher/packet_cipher.h"

using namespace talvex;

namespace {

struct Suite {
  const char* cipher;
  const char* mac;          // empty for AEAD suites
  const char* rawCipher;    // the OpenSSL cipher name
  const char* rawDigest;    // HMAC digest, or null
  size_t block;             // padding alignment
};

constexpr Suite kSuites[] = {
    {"chacha20-poly1305@openssh.com", "", "ChaCha20", nullptr, 8},
    {"aes128-gcm@openssh.com", "", "AES-128-GCM", nullptr, 16},
    {"aes256-gcm@openssh.com", "", "AES-256-GCM", nullptr, 16},
    {"aes128-ctr", "hmac-sha2-256-etm@openssh.com", "AES-128-CTR", "SHA256", 16},
    {"aes256-ctr", "hmac-sha2-256-etm@openssh.com", "AES-256-CTR", "SHA256", 16},
};
constexpr size_t kSizes[] = {32 * 1024, 1024};

ssh::DirectionKeys fixedKeys(const Suite& suite) {
  auto lengths = ssh::keyLengths(suite.cipher, suite.mac);
  auto fill = [](size_t size, uint8_t base) {
    ssh::SecretBytes bytes(size);
    for (size_t i = 0; i < size; ++i) bytes.data()[i] = static_cast<uint8_t>(base + i);
    return bytes;
  };
  return {fill(lengths->iv, 1), fill(lengths->key, 2), fill(lengths->macKey, 3)};
}

// packet_length for a payload: padding byte, payload and at least 4 bytes of padding, aligned to the
// block (the length field sits outside the aligned region in every suite measured here).
size_t packetLength(const Suite& suite, size_t payload) {
  // Pads so that padding byte, payload and padding fill whole blocks. Block 16, payload 1024: 1025
  // % 16 = 1, so padding is 15 and the result is 1040. Payload 12: 13 % 16 = 13, which gives 3;
  // that is under 4, so padding becomes 19 and the result is 32. If (1 + payload) is already
  // aligned, padding is one full block.
  size_t padding = suite.block - (1 + payload) % suite.block;
  if (padding < 4) padding += suite.block;
  return 1 + payload + padding;
}

// --- ours ---

void sealOpen(benchmark::State& state, const Suite& suite, size_t size) {
  // Both directions take the same keys and step the same sequence number, so the opener can read
  // each packet the sealer just wrote.
  ssh::DirectionKeys keys = fixedKeys(suite);
  auto sealer = ssh::makePacketCipher(suite.cipher, suite.mac, keys, ssh::CipherDirection::Seal);
  auto opener = ssh::makePacketCipher(suite.cipher, suite.mac, keys, ssh::CipherDirection::Open);
  if (!sealer || !opener) return state.SkipWithError("making the suite failed");
  ssh::Bytes payload(size, 0x5a);
  payload[0] = 94;
  ssh::Bytes wire;
  uint32_t sequence = 0;
  for (auto _ : state) {
    // The buffer is reused across iterations; clear() keeps its capacity, so the loop does not
    // reallocate.
    wire.clear();
    (*sealer)->seal(sequence, payload, wire);
    // Reads the length from the leading bytes only, as a receiver would before the rest of the
    // packet is in; the size of that prefix comes from the opener.
    auto length = (*opener)->readLength(sequence, ssh::ByteView(wire).first((*opener)->lengthFieldSize()));
    if (!length) return state.SkipWithError(length.error().message().c_str());
    auto opened = (*opener)->open(sequence, wire);
    if (!opened || opened->size() != size) return state.SkipWithError("open failed");
    benchmark::DoNotOptimize(opened->data());
    ++sequence;
  }
  // Counts payload bytes, not wire bytes, the same measure the raw routines report, so the two
  // rates can be divided.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

// --- raw OpenSSL ---

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
struct MacCtxFree {
  void operator()(EVP_MAC_CTX* ctx) const { EVP_MAC_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;
using MacCtx = std::unique_ptr<EVP_MAC_CTX, MacCtxFree>;

// Initialises the context with key, IV and direction (1 encrypts, 0 decrypts). The loops later
// re-init it with only a new IV and -1, which keeps the key and direction. No return value is
// checked.
CipherCtx cipherCtx(const char* name, const uint8_t* key, const uint8_t* iv, int encrypt) {
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key, iv, encrypt);
  EVP_CIPHER_free(cipher);
  return ctx;
}

// HMAC is keyed and given its digest once here, so mac() can restart it with a null key. Poly1305
// (null digest) is left uninitialised, because it gets a fresh one-time key on each call.
MacCtx macCtx(const char* algorithm, const char* digest, const uint8_t* key, size_t keySize) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, algorithm, nullptr);
  MacCtx ctx(EVP_MAC_CTX_new(mac));
  EVP_MAC_free(mac);
  if (digest != nullptr) {
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(digest), 0),
        OSSL_PARAM_construct_end(),
    };
    EVP_MAC_init(ctx.get(), key, keySize, params);
  }
  return ctx;
}

void update(EVP_CIPHER_CTX* ctx, uint8_t* data, size_t size) {
  int written = 0;
  // Works in place: input and output are the same buffer.
  EVP_CipherUpdate(ctx, data, &written, data, static_cast<int>(size));
}

void mac(EVP_MAC_CTX* ctx, const uint8_t* key, size_t keySize, const uint8_t* data, size_t size, uint8_t* out,
         size_t outSize, const uint8_t* prefix = nullptr, size_t prefixSize = 0) {
  size_t written = 0;
  // With a null key this restarts the computation under the key set earlier; with a key it
  // replaces it.
  EVP_MAC_init(ctx, key, keySize, nullptr);
  if (prefixSize != 0) EVP_MAC_update(ctx, prefix, prefixSize);
  EVP_MAC_update(ctx, data, size);
  EVP_MAC_final(ctx, out, &written, outSize);
}

// AES-GCM with the 4-byte length as additional data and a 16-byte tag.
void rawGcm(benchmark::State& state, const Suite& suite, size_t size) {
  ssh::DirectionKeys keys = fixedKeys(suite);
  // Both contexts keep key and direction for the whole run; each packet only resets the nonce.
  CipherCtx seal = cipherCtx(suite.rawCipher, keys.key.data(), keys.iv.data(), 1);
  CipherCtx open = cipherCtx(suite.rawCipher, keys.key.data(), keys.iv.data(), 0);
  const size_t body = packetLength(suite, size);
  // Layout: 4-byte length, encrypted body, 16-byte tag. At 1024 bytes with block 16 that is 4 +
  // 1040 + 16 = 1060 bytes.
  std::vector<uint8_t> packet(4 + body + 16, 0x5a);
  std::array<uint8_t, 12> iv;
  std::memcpy(iv.data(), keys.iv.data(), iv.size());
  int written = 0;
  for (auto _ : state) {
    EVP_CipherInit_ex(seal.get(), nullptr, nullptr, nullptr, iv.data(), -1);
    // A null output buffer makes these 4 length bytes additional data: authenticated but left in
    // clear.
    EVP_CipherUpdate(seal.get(), nullptr, &written, packet.data(), 4);
    update(seal.get(), packet.data() + 4, body);
    EVP_CipherFinal_ex(seal.get(), packet.data() + 4 + body, &written);
    EVP_CIPHER_CTX_ctrl(seal.get(), EVP_CTRL_GCM_GET_TAG, 16, packet.data() + 4 + body);

    EVP_CipherInit_ex(open.get(), nullptr, nullptr, nullptr, iv.data(), -1);
    // The expected tag must be set before the final call, which is where GCM verifies it.
    EVP_CIPHER_CTX_ctrl(open.get(), EVP_CTRL_GCM_SET_TAG, 16, packet.data() + 4 + body);
    EVP_CipherUpdate(open.get(), nullptr, &written, packet.data(), 4);
    update(open.get(), packet.data() + 4, body);
    if (EVP_CipherFinal_ex(open.get(), nullptr, &written) != 1) return state.SkipWithError("raw GCM tag mismatch");
    benchmark::DoNotOptimize(packet.data());
    // Increments bytes 4 to 11 of the nonce as a big-endian counter, stopping at the first byte
    // that does not wrap: ...00 ff becomes ...01 00. Bytes 0 to 3 never change.
    for (size_t i = iv.size(); i-- > 4;) {
      if (++iv[i] != 0) break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

// AES-CTR over the body, HMAC over sequence number, length and ciphertext, checked before decrypting.
void rawCtrEtm(benchmark::State& state, const Suite& suite, size_t size) {
  ssh::DirectionKeys keys = fixedKeys(suite);
  // CTR contexts are never re-initialised, so each call continues the keystream. Seal and open
  // advance by the same body length every packet, which keeps them in step.
  CipherCtx seal = cipherCtx(suite.rawCipher, keys.key.data(), keys.iv.data(), 1);
  CipherCtx open = cipherCtx(suite.rawCipher, keys.key.data(), keys.iv.data(), 0);
  MacCtx sealMac = macCtx("HMAC", suite.rawDigest, keys.macKey.data(), keys.macKey.size());
  MacCtx openMac = macCtx("HMAC", suite.rawDigest, keys.macKey.data(), keys.macKey.size());
  const size_t macSize = keys.macKey.size();
  const size_t body = packetLength(suite, size);
  std::vector<uint8_t> packet(4 + body + macSize, 0x5a);
  std::array<uint8_t, 64> expected;
  // Sequence number as four big-endian bytes, fed to HMAC ahead of the length and ciphertext.
  uint8_t sequence[4] = {};
  for (auto _ : state) {
    update(seal.get(), packet.data() + 4, body);
    // Encrypts the body first, then MACs the length and ciphertext, writing the tag right after
    // the body.
    mac(sealMac.get(), nullptr, 0, packet.data(), 4 + body, packet.data() + 4 + body, macSize, sequence, 4);

    mac(openMac.get(), nullptr, 0, packet.data(), 4 + body, expected.data(), macSize, sequence, 4);
    // The tag is compared in constant time, and only a match lets the body be decrypted.
    if (CRYPTO_memcmp(expected.data(), packet.data() + 4 + body, macSize) != 0) {
      return state.SkipWithError("raw HMAC mismatch");
    }
    update(open.get(), packet.data() + 4, body);
    benchmark::DoNotOptimize(packet.data());
    ++sequence[3];
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

// OpenSSH's construction from the same two primitives: ChaCha20 under K_1 hides the length; under K_2
// block 0 gives the Poly1305 key and the following blocks encrypt the body; the tag covers it all.
void rawChaChaPoly(benchmark::State& state, const Suite& suite, size_t size) {
  ssh::DirectionKeys keys = fixedKeys(suite);
  // OpenSSL's ChaCha20 takes a 16-byte IV: a 4-byte block counter, then a 12-byte nonce. All zeros
  // starts the counter at block 0.
  std::array<uint8_t, 16> iv{};
  CipherCtx sealMain = cipherCtx("ChaCha20", keys.key.data(), iv.data(), 1);
  // The header context uses the upper 32 key bytes (K_1); the main contexts use the lower 32
  // (K_2).
  CipherCtx sealHeader = cipherCtx("ChaCha20", keys.key.data() + 32, iv.data(), 1);
  CipherCtx openMain = cipherCtx("ChaCha20", keys.key.data(), iv.data(), 0);
  CipherCtx openHeader = cipherCtx("ChaCha20", keys.key.data() + 32, iv.data(), 0);
  MacCtx sealPoly = macCtx("POLY1305", nullptr, nullptr, 0);
  MacCtx openPoly = macCtx("POLY1305", nullptr, nullptr, 0);
  const size_t body = packetLength(suite, size);
  std::vector<uint8_t> packet(4 + body + 16, 0x5a);
  std::array<uint8_t, 64> polyKey;
  std::array<uint8_t, 16> expected;
  std::array<uint8_t, 4> length;
  uint32_t sequence = 0;
  for (auto _ : state) {
    // Only the low 16 bits of the sequence go into the nonce, big-endian in its last two bytes.
    iv[15] = static_cast<uint8_t>(sequence);
    iv[14] = static_cast<uint8_t>(sequence >> 8);
    EVP_CipherInit_ex(sealHeader.get(), nullptr, nullptr, nullptr, iv.data(), -1);
    update(sealHeader.get(), packet.data(), 4);
    EVP_CipherInit_ex(sealMain.get(), nullptr, nullptr, nullptr, iv.data(), -1);
    polyKey.fill(0);
    // Encrypting 64 zero bytes yields keystream block 0, whose first 32 bytes become the Poly1305
    // key. This also moves the counter to block 1, so the body that follows is encrypted from
    // there.
    update(sealMain.get(), polyKey.data(), polyKey.size());
    update(sealMain.get(), packet.data() + 4, body);
    mac(sealPoly.get(), polyKey.data(), 32, packet.data(), 4 + body, packet.data() + 4 + body, 16);

    EVP_CipherInit_ex(openHeader.get(), nullptr, nullptr, nullptr, iv.data(), -1);
    int written = 0;
    // Decrypts the length into a separate array, so the packet stays ciphertext for the tag check
    // below.
    EVP_CipherUpdate(openHeader.get(), length.data(), &written, packet.data(), 4);
    EVP_CipherInit_ex(openMain.get(), nullptr, nullptr, nullptr, iv.data(), -1);
    polyKey.fill(0);
    update(openMain.get(), polyKey.data(), polyKey.size());
    // Recomputes the tag over encrypted length and body before any decryption of the body.
    mac(openPoly.get(), polyKey.data(), 32, packet.data(), 4 + body, expected.data(), 16);
    if (CRYPTO_memcmp(expected.data(), packet.data() + 4 + body, 16) != 0) {
      return state.SkipWithError("raw Poly1305 mismatch");
    }
    update(openMain.get(), packet.data() + 4, body);
    benchmark::DoNotOptimize(packet.data());
    benchmark::DoNotOptimize(length.data());
    ++sequence;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void raw(benchmark::State& state, const Suite& suite, size_t size) {
  // Only the CTR+HMAC suites carry a digest; of the AEAD suites, ChaCha20 is told apart by name
  // and the rest go to GCM.
  if (suite.rawDigest != nullptr) return rawCtrEtm(state, suite, size);
  if (std::string_view(suite.rawCipher) == "ChaCha20") return rawChaChaPoly(state, suite, size);
  return rawGcm(state, suite, size);
}

// --- the side-by-side table ---

std::string caseName(const Suite& suite, size_t size) {
  std::string name = suite.cipher;
  if (*suite.mac != '\0') name += std::string("+") + suite.mac;
  return name + "/" + std::to_string(size);
}

// Keeps each benchmark's rate (bytes per CPU second) while the console reporter prints as usual;
// with --benchmark_repetitions the best repetition counts, as other work on the machine only ever
// slows a run down.
class RateKeeper : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      // Skips failed runs and aggregate rows (mean, median and the like), so only measured
      // repetitions compete.
      if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
      auto rate = run.counters.find("bytes_per_second");
      if (rate == run.counters.end()) continue;
      // operator[] creates a 0 entry the first time; positive rates then replace it through max.
      double& best = rates[run.run_name.function_name];
      best = std::max(best, rate->second.value);
    }
  }
  // Keyed by the registered name, "ours/<case>" or "raw/<case>", which main looks up to pair the
  // two.
  std::map<std::string, double> rates;
};

}  // namespace

int main(int argc, char** argv) {
  for (const Suite& suite : kSuites) {
    for (size_t size : kSizes) {
      std::string name = caseName(suite, size);
      // Each case is registered under both prefixes from the same caseName, so the table can pair
      // them again.
      benchmark::RegisterBenchmark(("ours/" + name).c_str(), sealOpen, suite, size);
      benchmark::RegisterBenchmark(("raw/" + name).c_str(), raw, suite, size);
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RateKeeper reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  std::printf("\n%-52s %12s %12s %9s\n", "seal+open per packet", "ours MB/s", "raw MB/s", "fraction");
  for (const Suite& suite : kSuites) {
    for (size_t size : kSizes) {
      std::string name = caseName(suite, size);
      auto ours = reporter.rates.find("ours/" + name);
      auto raw = reporter.rates.find("raw/" + name);
      // Cases without both rates are left out of the table, for instance those excluded by a
      // filter or skipped with an error.
      if (ours == reporter.rates.end() || raw == reporter.rates.end()) continue;
      // Fraction is ours over raw; 900 MB/s against 1000 MB/s prints 90.0%.
      std::printf("%-52s %12.1f %12.1f %8.1f%%\n", name.c_str(), ours->second / 1e6, raw->second / 1e6,
                  100.0 * ours->second / raw->second);
    }
  }
  return 0;
}
