// Fuzzes a client from the first byte a server sends: a client Transport that would accept any host
// key receives the input in chunks (the first byte sets the chunk size, 0 meaning all at once). This
// reaches the lines a server may send before its identification, KEXINIT and negotiation, and the
// server's key-exchange reply: its host key, its public value and its signature, which are parsed and
// checked before anything can fail on them. Past that the exchange hash depends on the client's fresh
// ephemeral key, which no input can sign; client_session covers what follows.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "ssh/transport/transport.h"

using namespace talvex;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  ssh::TransportConfig config;
  config.role = ssh::Role::Client;
  config.hostKeyCheck = [](const ssh::PublicKey&) -> base::Result<void> { return {}; };
  auto transport = ssh::Transport::create(std::move(config));
  fuzz::check(transport.has_value(), "creating the client transport");

  const size_t chunk = data[0] == 0 ? size : data[0];
  for (size_t offset = 1; offset < size; offset += chunk) {
    auto received = transport->receive(ssh::ByteView(data + offset, std::min(chunk, size - offset)));
    transport->consumeOutput(transport->pendingOutput().size());
    if (!received) break;
    while (transport->nextMessage()) fuzz::check(transport->keysReady(), "a message handed up before the key exchange");
  }
  return 0;
}
