// Fuzzes a whole server from the first byte a client sends: a server Transport with a fixed Ed25519
// host key receives the input in chunks (the first byte sets the chunk size, 0 meaning all at once),
// as a socket would deliver it, and every message it hands up goes to a ServerAuth whose callbacks
// refuse. Random bytes never get past the key exchange (the server's ephemeral key is fresh each
// run), so this reaches the identification line, the cleartext packets, KEXINIT, negotiation and the
// client's key-exchange value; server_session covers what follows.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "fuzz_support.h"
#include "ssh/auth/server_auth.h"
#include "ssh/transport/transport.h"

using namespace talvex;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  ssh::TransportConfig config;
  config.role = ssh::Role::Server;
  config.hostKeys = {fuzz::hostKey()};
  auto transport = ssh::Transport::create(std::move(config));
  fuzz::check(transport.has_value(), "creating the server transport");

  std::optional<ssh::ServerAuth> auth;
  const size_t chunk = data[0] == 0 ? size : data[0];
  for (size_t offset = 1; offset < size; offset += chunk) {
    auto received = transport->receive(ssh::ByteView(data + offset, std::min(chunk, size - offset)));
    transport->consumeOutput(transport->pendingOutput().size());
    if (!received) break;
    while (auto message = transport->nextMessage()) {
      fuzz::check(transport->keysReady(), "a message handed up before the key exchange finished");
      if (!auth) {
        ssh::ServerAuthConfig authConfig;
        authConfig.publicKey = [](const ssh::AuthMetadata&, const ssh::PublicKey&) -> ssh::AuthVerdict {
          return std::unexpected("refused");
        };
        auth.emplace(std::move(authConfig), transport->sessionId(), "192.0.2.1:22");
      }
      auto step = auth->handle(message->payload);
      if (!step) return 0;
      for (const ssh::Bytes& reply : step->send) (void)transport->send(reply);
    }
  }
  return 0;
}
