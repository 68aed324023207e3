// A second, deliberately plain construction of every packet suite straight from OpenSSL primitives,
// the way a peer would build it: whole-buffer one-shot calls, key streams XORed by hand, MACs over
// concatenated buffers. It protects plaintext packets the test lays out byte by byte (so hostile
// lengths and paddings can carry valid MACs) and checks and strips the protection of packets the
// code under test sealed, so the suites are tested against the construction, not only against
// themselves. One object per direction, like the suites; the CTR stream and the GCM counter advance.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <optional>

#include "suite_cases.h"

namespace talvex::ssh::testing {

class ReferenceProtection {
 public:
  ReferenceProtection(const Suite& suite, const DirectionKeys& keys);
  ~ReferenceProtection();

  // Encrypts and authenticates `plain` (length field, padding_length, payload, padding — taken as
  // given, even when inconsistent) as sequence number `sequence`.
  Bytes protect(uint32_t sequence, ByteView plain);
  // The plaintext packet inside the wire bytes of one whole packet, or nothing if its tag or MAC is
  // wrong.
  std::optional<Bytes> unprotect(uint32_t sequence, ByteView wire);

 private:
  Bytes hmac(uint32_t sequence, ByteView data) const;
  Bytes chachaKeyStream(ByteView key, uint32_t blockCounter, uint32_t sequence, size_t size) const;
  // AES-GCM of `input` at the current IV, which then advances; `tag` is produced or checked.
  std::optional<Bytes> gcm(ByteView input, ByteView aad, bool encrypt, Bytes& tag);
  void ctrInPlace(std::span<uint8_t> data);

  Suite suite_;
  DirectionKeys keys_;
  Bytes gcmIv_;
  EVP_CIPHER_CTX* ctr_ = nullptr;
};

// OpenSSL's 16-byte ChaCha20 IV for a block counter and the nonce OpenSSH derives from a sequence
// number.
Bytes chachaIvFor(uint32_t blockCounter, uint32_t sequence);

}  // namespace talvex::ssh::testing
