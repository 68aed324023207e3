// Fuzzes a client after a real key exchange: a client and a server Transport complete the handshake in
// memory, the client starts a ClientAuth (offering an Ed25519 key, an RSA key and then a password),
// and each payload of the input is sent by the server through its send() — so it arrives encrypted
// and authentic at the client, as from a hostile but keyed server. Messages the transport keeps to
// itself cannot be sent this way; everything the layers above see can (SERVICE_ACCEPT, EXT_INFO,
// the USERAUTH_* replies, connection messages). Traffic flows both ways after each payload, so a
// rekey the input asks for completes.
// Input: records of a big-endian uint16 length and that many payload bytes; an empty record makes
// the client start a rekey instead (the first few times).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "connection_decode.h"
#include "fuzz_support.h"
#include "ssh/auth/client_auth.h"
#include "ssh/transport/transport.h"
#include "ssh/wire/messages.h"
#include "ssh/wire/reader.h"

using namespace talvex;

namespace {

constexpr int kMaxRekeys = 3;

ssh::Transport create(ssh::TransportConfig config) {
  auto transport = ssh::Transport::create(std::move(config));
  fuzz::check(transport.has_value(), "creating a transport");
  return std::move(*transport);
}

// Moves each side's output to the other until both are quiet; false once either side has failed.
bool pump(ssh::Transport& client, ssh::Transport& server, std::vector<ssh::Bytes>& toClient) {
  while (!client.pendingOutput().empty() || !server.pendingOutput().empty()) {
    ssh::Bytes bytes(client.pendingOutput().begin(), client.pendingOutput().end());
    client.consumeOutput(bytes.size());
    if (!server.receive(bytes)) return false;
    while (server.nextMessage()) {
    }
    bytes.assign(server.pendingOutput().begin(), server.pendingOutput().end());
    server.consumeOutput(bytes.size());
    if (!client.receive(bytes)) return false;
    while (auto message = client.nextMessage()) toClient.push_back(std::move(message->payload));
  }
  return true;
}

ssh::ClientAuthConfig authConfig() {
  ssh::ClientAuthConfig config;
  config.user = "fuzz";
  auto keys = std::make_shared<std::vector<ssh::SignerPtr>>(
      std::vector<ssh::SignerPtr>{fuzz::userEd25519Key(), fuzz::userRsaKey()});
  config.methods.push_back(ssh::PublicKeyAuth{[keys, next = size_t{0}]() mutable -> ssh::SignerPtr {
    return next < keys->size() ? (*keys)[next++] : nullptr;
  }});
  config.methods.push_back(ssh::PasswordAuth{[]() -> base::Result<ssh::SecretBytes> {
    return ssh::SecretBytes(ssh::asBytes("fuzz-password"));
  }});
  config.banner = [](std::string_view) {};
  return config;
}

// Hands the client's messages to its authentication and sends what it answers; false once the
// client would disconnect.
bool authenticate(ssh::ClientAuth& auth, ssh::Transport& client, std::vector<ssh::Bytes>& messages) {
  for (const ssh::Bytes& message : messages) {
    if (auth.succeeded()) {
      fuzz::decodeConnectionMessage(message);
      continue;
    }
    if (client.serverSigAlgs()) auth.setServerSigAlgs(*client.serverSigAlgs());
    auto step = auth.handle(message);
    while (step && step->sign) {
      for (const ssh::Bytes& payload : step->send) (void)client.send(payload);
      step->send.clear();
      const ssh::SignatureRequest& request = *step->sign;
      step = auth.provideSignature(request.signer->sign(request.data, request.algorithm));
    }
    if (!step) return false;
    for (const ssh::Bytes& payload : step->send) (void)client.send(payload);
  }
  messages.clear();
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ssh::TransportConfig clientConfig;
  clientConfig.role = ssh::Role::Client;
  clientConfig.hostKeyCheck = [](const ssh::PublicKey&) -> base::Result<void> { return {}; };
  ssh::TransportConfig serverConfig;
  serverConfig.role = ssh::Role::Server;
  serverConfig.hostKeys = {fuzz::hostKey()};
  ssh::Transport client = create(std::move(clientConfig));
  ssh::Transport server = create(std::move(serverConfig));
  std::vector<ssh::Bytes> toClient;
  fuzz::check(pump(client, server, toClient), "the in-memory handshake");
  fuzz::check(client.keysReady() && server.keysReady(), "keys after the handshake");

  ssh::ClientAuth auth(authConfig(), client.sessionId());
  for (const ssh::Bytes& payload : auth.start().send) (void)client.send(payload);

  ssh::Reader in(ssh::ByteView(data, size));
  int rekeys = 0;
  while (!in.atEnd()) {
    ssh::ByteView payload = fuzz::nextRecord(in);
    if (payload.empty()) {
      // A key exchange costs a thousand times a message: a few per input find what there is to find.
      if (rekeys++ < kMaxRekeys) client.requestRekey();
    } else {
      (void)server.send(payload);
    }
    // Each answer of the client may bring more from the server (a rekey, say) until both are quiet.
    while (true) {
      if (!pump(client, server, toClient)) return 0;
      if (toClient.empty()) break;
      if (!authenticate(auth, client, toClient)) return 0;
    }
  }
  return 0;
}
