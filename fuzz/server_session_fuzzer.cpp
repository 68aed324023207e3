// Fuzzes a server after a real key exchange: the transport tests' step-by-step client completes the
// handshake with a server Transport (fixed Ed25519 host key, chacha20-poly1305, strict kex), then
// seals each payload of the input under the session keys with the right sequence number, so the
// input arrives decrypted and authentic at the server — transport messages (a second KEXINIT, kex
// replies, NEWKEYS, DISCONNECT), authentication and connection messages alike. What the server hands
// up goes to a ServerAuth; only the password "fuzz-password" succeeds (no signature can be forged),
// after which connection messages are decoded as the connection layer would.
// Input: records of a big-endian uint16 length and that many payload bytes; an empty record asks
// the server to start a rekey instead (the first few times).
#include <cstddef>
#include <cstdint>

#include "connection_decode.h"
#include "fuzz_support.h"
#include "ssh/auth/server_auth.h"
#include "ssh/transport/transport.h"
#include "ssh/wire/messages.h"
#include "ssh/wire/reader.h"
#include "unit/ssh_transport/scripted_client.h"

using namespace talvex;

namespace {

// Rekeys the server starts per input; more only repeat the first few.
constexpr int kMaxRekeys = 3;

ssh::ServerAuthConfig authConfig() {
  ssh::ServerAuthConfig config;
  config.publicKey = [](const ssh::AuthMetadata&, const ssh::PublicKey&) -> ssh::AuthVerdict {
    return std::unexpected("refused");
  };
  config.password = [](const ssh::AuthMetadata&, std::string_view password) -> ssh::AuthVerdict {
    if (password == "fuzz-password") return ssh::Permissions{{"user", "fuzz"}};
    return std::unexpected("wrong password");
  };
  config.banner = "fuzz banner\r\n";
  return config;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ssh::TransportConfig config;
  config.role = ssh::Role::Server;
  config.hostKeys = {fuzz::hostKey()};
  auto server = ssh::Transport::create(std::move(config));
  fuzz::check(server.has_value(), "creating the server transport");
  ssh::testing::ScriptedClient client(*server);
  auto handshake = client.handshake({});
  fuzz::check(handshake.has_value(), "the in-memory handshake");
  fuzz::check(server->keysReady(), "server keys after the handshake");
  server->consumeOutput(server->pendingOutput().size());

  ssh::ServerAuth auth(authConfig(), server->sessionId(), "192.0.2.1:22");
  ssh::Reader in(ssh::ByteView(data, size));
  int rekeys = 0;
  while (!in.atEnd()) {
    ssh::ByteView payload = fuzz::nextRecord(in);
    if (payload.empty()) {
      if (rekeys++ < kMaxRekeys) server->requestRekey();
      continue;
    }
    auto received = client.sendPacket(payload);
    server->consumeOutput(server->pendingOutput().size());
    if (!received) return 0;
    while (auto message = server->nextMessage()) {
      if (auth.succeeded() && message->payload[0] >= ssh::kMsgGlobalRequest) {
        fuzz::decodeConnectionMessage(message->payload);
        continue;
      }
      auto step = auth.handle(message->payload);
      if (!step) return 0;
      for (const ssh::Bytes& reply : step->send) (void)server->send(reply);
    }
  }
  return 0;
}
