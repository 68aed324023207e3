// Fuzzes the private-key readers: the input is the text of a key file (OpenSSH or PEM). A key that
// loads must sign data its own public key verifies, and must survive being written as an OpenSSH
// key file and read back (same public key, same comment).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_support.h"
#include "ssh/keys/private_key.h"

using namespace talvex;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto file = ssh::parsePrivateKeyFile(text);
  if (!file) return 0;
  const ssh::Signer& signer = *file->signer;
  ssh::PublicKeyPtr publicKey = signer.publicKey();
  fuzz::check(publicKey != nullptr, "a loaded key without a public key");

  const ssh::ByteView message = ssh::asBytes("fuzz");
  for (const std::string& algorithm : signer.algorithms()) {
    auto signature = signer.sign(message, algorithm);
    if (!signature) continue;  // e.g. a key OpenSSL refuses to sign with; loading it was still fine
    fuzz::check(publicKey->verify(message, *signature).has_value(), "a key's own signature does not verify");
  }

  auto encoded = ssh::encodeOpenSSHPrivateKey(signer, file->comment);
  if (!encoded) return 0;
  auto again = ssh::parsePrivateKeyFile(*encoded);
  fuzz::check(again.has_value(), "a key we wrote does not load");
  fuzz::check(ssh::sameKey(*again->signer->publicKey(), *publicKey), "a key we wrote loads as another key");
  fuzz::check(again->comment == file->comment, "a key we wrote lost its comment");
  return 0;
}
