// A client and a server engine wired together in memory, for the transport tests: pump() moves each
// side's output to the other until both are quiet, collecting the messages each hands up and the
// first error each returns. A filter on either direction may alter bytes in flight (bit flips,
// injected packets), the way a hostile network would.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ssh/transport/transport.h"

namespace talvex::ssh::testing {

// A server configuration with one host key.
TransportConfig serverConfig(SignerPtr hostKey);
// A client configuration whose host-key check accepts every key and records the last one in `seen`.
TransportConfig clientConfig(PublicKeyPtr* seen = nullptr);

struct Side {
  explicit Side(Transport t) : transport(std::move(t)) {}
  Transport transport;
  std::vector<Bytes> received;  // messages handed up, in order
  std::optional<base::Error> error;
  // Applied to every chunk of this side's output before the other side receives it.
  std::function<void(Bytes&)> outputFilter;
};

class TransportPair {
 public:
  TransportPair(TransportConfig client, TransportConfig server);

  Side client;
  Side server;

  // Moves output both ways until neither side has any left to deliver.
  void pump();
  // Delivers `from`'s current output to the other side once.
  void deliver(Side& from);
  // Both sides completed the first key exchange and neither failed.
  bool established() const;

 private:
  Side& other(Side& side) { return &side == &client ? server : client; }
};

// A payload of the connection layer's range (type 94) carrying `tag` and `size` bytes in total.
Bytes testMessage(uint32_t tag, size_t size = 64);
// The tag of a testMessage.
uint32_t messageTag(const Bytes& message);

}  // namespace talvex::ssh::testing
