// Fuzzes the public-key blob parser and the signature check behind it. The input is a string (the
// key blob, as in a USERAUTH_REQUEST, a KEXDH_REPLY or an agent answer) followed by a signature
// blob. A key that parses must keep its blob exactly, survive the round trip through its
// authorized-key text and fingerprint, and check the signature blob over fixed data without fault
// (the seed corpus holds real signatures over that data, so the whole check is reached).
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "ssh/keys/authorized_key.h"
#include "ssh/keys/public_key.h"
#include "ssh/wire/reader.h"

using namespace talvex;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ssh::Reader in(ssh::ByteView(data, size));
  auto blob = in.string();
  if (!blob) return 0;
  auto key = ssh::parsePublicKey(*blob);
  if (!key) return 0;
  fuzz::check(std::ranges::equal((*key)->blob(), *blob), "a parsed key changed its blob");
  (void)ssh::fingerprintSha256(**key);
  auto line = ssh::parseAuthorizedKey(ssh::authorizedKeyText(**key));
  fuzz::check(line.has_value(), "a key's authorized-key text does not parse");
  fuzz::check(ssh::sameKey(*line->key, **key), "a key's authorized-key text names another key");
  (void)(*key)->verify(ssh::asBytes("data signed by the corpus's signatures"), in.rest());
  return 0;
}
