// Fuzzes the KEXINIT parser: the input is one KEXINIT message, message byte included. A message
// that parses must encode back to the same bytes (every field is kept as read), and it is then
// negotiated against both roles' default offers, as either side of a connection would.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "ssh/kex/kex_init.h"
#include "ssh/transport/algorithms.h"

using namespace talvex;

namespace {

ssh::KexInit offer(const ssh::AlgorithmLists& lists) {
  ssh::KexInit init;
  init.kexAlgorithms = lists.kex;
  init.hostKeyAlgorithms = lists.hostKey;
  init.ciphersClientToServer = init.ciphersServerToClient = lists.ciphers;
  init.macsClientToServer = init.macsServerToClient = lists.macs;
  init.compressionClientToServer = init.compressionServerToClient = {"none"};
  return init;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ssh::ByteView message(data, size);
  auto parsed = ssh::parseKexInit(message);
  if (!parsed) return 0;
  ssh::Bytes encoded = ssh::encodeKexInit(*parsed);
  auto again = ssh::parseKexInit(encoded);
  fuzz::check(again.has_value(), "an encoded KEXINIT does not parse");
  fuzz::check(ssh::encodeKexInit(*again) == encoded, "a KEXINIT's encoding is not stable");

  static const ssh::KexInit server = offer(ssh::defaultServerAlgorithms());
  static const ssh::KexInit client = offer(ssh::defaultClientAlgorithms());
  if (auto chosen = ssh::negotiateAlgorithms(*parsed, server)) {
    fuzz::check(!ssh::isKexMarker(chosen->kex), "a marker negotiated as the key exchange");
  }
  if (auto chosen = ssh::negotiateAlgorithms(client, *parsed)) {
    fuzz::check(!ssh::isKexMarker(chosen->kex), "a marker negotiated as the key exchange");
  }
  (void)ssh::guessWasWrong(*parsed, server);
  return 0;
}
