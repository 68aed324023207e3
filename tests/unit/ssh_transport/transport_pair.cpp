// The in-memory client and server pair.
#include "unit/ssh_transport/transport_pair.h"

#include <stdexcept>

#include "ssh/wire/messages.h"
#include "ssh/wire/reader.h"
#include "ssh/wire/writer.h"

namespace talvex::ssh::testing {

namespace {

// Turns a failed Transport::create into a thrown std::runtime_error with the error's message, so
// the TransportPair constructor can build both transports in its member initializers.
Transport mustCreate(TransportConfig config) {
  auto t = Transport::create(std::move(config));
  if (!t) throw std::runtime_error(t.error().message());
  return std::move(*t);
}

}  // namespace

TransportConfig serverConfig(SignerPtr hostKey) {
  TransportConfig config;
  config.role = Role::Server;
  config.hostKeys = {std::move(hostKey)};
  return config;
}

TransportConfig clientConfig(PublicKeyPtr* seen) {
  TransportConfig config;
  config.role = Role::Client;
  // The check never rejects a key. When `seen` is non-null it re-parses the key blob and stores
  // the result, leaving `*seen` untouched if parsing fails.
  config.hostKeyCheck = [seen](const PublicKey& key) -> base::Result<void> {
    if (seen) {
      auto parsed = parsePublicKey(key.blob());
      if (parsed) *seen = *parsed;
    }
    return {};
  };
  return config;
}

TransportPair::TransportPair(TransportConfig clientCfg, TransportConfig serverCfg)
    : client(mustCreate(std::move(clientCfg))), server(mustCreate(std::move(serverCfg))) {}

void TransportPair::deliver(Side& from) {
  Side& to = other(from);
  // The output is copied and then consumed even when it is about to be dropped, so pump() cannot
  // see the same bytes twice.
  Bytes bytes(from.transport.pendingOutput().begin(), from.transport.pendingOutput().end());
  from.transport.consumeOutput(bytes.size());
  // Once the receiver has an error, nothing more reaches it, so `to.error` keeps the first
  // failure.
  if (bytes.empty() || to.error) return;
  // The filter works on the copy, so an altered chunk reaches only the receiver.
  if (from.outputFilter) from.outputFilter(bytes);
  // Messages the receiver had already decoded are still drained into `received` after a failed
  // receive.
  if (auto ok = to.transport.receive(bytes); !ok) to.error = ok.error();
  while (auto message = to.transport.nextMessage()) to.received.push_back(std::move(message->payload));
}

void TransportPair::pump() {
  while (true) {
    // Output aimed at a side that has failed does not count, so the loop stops once only
    // undeliverable bytes remain.
    bool clientHas = !client.transport.pendingOutput().empty() && !server.error;
    bool serverHas = !server.transport.pendingOutput().empty() && !client.error;
    if (!clientHas && !serverHas) return;
    deliver(client);
    deliver(server);
  }
}

bool TransportPair::established() const {
  return !client.error && !server.error && client.transport.keysReady() && server.transport.keysReady();
}

Bytes testMessage(uint32_t tag, size_t size) {
  Writer w;
  w.byte(kMsgChannelData).u32(tag);
  Bytes out = w.take();
  // Pads with the tag's low byte up to `size`, but never cuts the 5-byte header. For example,
  // testMessage(3, 64) gives the type byte, the 4 tag bytes and 59 bytes of 0x03.
  out.resize(std::max(size, out.size()), uint8_t(tag));
  return out;
}

uint32_t messageTag(const Bytes& message) {
  Reader r(message);
  (void)r.byte();
  auto tag = r.u32();
  // A message too short to hold a tag yields ~0u (0xffffffff).
  return tag ? *tag : ~0u;
}

}  // namespace talvex::ssh::testing
