// The handshakes: a transport for the role, a core that runs it, and a wait for authentication.
#include "ssh/io/handshake.h"

// GCC 12 pairs the aligned_alloc inside Asio's coroutine-frame operator new with the class's own
// operator delete (which frees it correctly) and warns; the pairing is Asio's and sound.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "ssh/io/connection_core.h"
#include "ssh/wire/messages.h"

namespace talvex::ssh {

namespace {

asio::awaitable<base::Result<std::shared_ptr<Connection>>> awaitConnection(std::shared_ptr<ConnectionCore> core) {
  auto established = [core] { return core->established(); };
  auto ready = co_await onStrand(core->strand(), std::move(established));
  if (!ready) {
    // Cancelled, failed or refused: whatever is still running stops and the stream closes.
    asio::post(core->strand(), [core, error = ready.error()] {
      core->close(error, kDisconnectByApplication, "handshake abandoned");
    });
    co_return std::unexpected(ready.error());
  }
  co_return std::make_shared<Connection>(core);
}

}  // namespace

asio::awaitable<base::Result<std::shared_ptr<Connection>>> serverHandshake(std::unique_ptr<Stream> stream,
                                                                           ServerConfig config) {
  TransportConfig transportConfig;
  transportConfig.role = Role::Server;
  transportConfig.version = config.version;
  transportConfig.hostKeys = config.hostKeys;
  transportConfig.rekeyBytesLimit = config.rekeyBytesLimit;
  auto transport = Transport::create(std::move(transportConfig));
  if (!transport) {
    stream->close();
    co_return std::unexpected(transport.error());
  }
  auto core = std::make_shared<ConnectionCore>(std::move(stream), std::move(*transport), config.channels);
  ServerAuthConfig auth;
  auth.publicKey = std::move(config.publicKey);
  auth.password = std::move(config.password);
  auth.banner = std::move(config.banner);
  auth.maxFailures = config.maxAuthFailures;
  core->startServer(std::move(auth));
  co_return co_await awaitConnection(std::move(core));
}

asio::awaitable<base::Result<std::shared_ptr<Connection>>> clientHandshake(std::unique_ptr<Stream> stream,
                                                                           ClientConfig config) {
  TransportConfig transportConfig;
  transportConfig.role = Role::Client;
  transportConfig.version = config.version;
  transportConfig.hostKeyCheck = config.hostKey;
  transportConfig.rekeyBytesLimit = config.rekeyBytesLimit;
  auto transport = Transport::create(std::move(transportConfig));
  if (!transport) {
    stream->close();
    co_return std::unexpected(transport.error());
  }
  auto channels = config.channels;
  auto core = std::make_shared<ConnectionCore>(std::move(stream), std::move(*transport), channels);
  core->startClient(std::move(config));
  co_return co_await awaitConnection(std::move(core));
}

}  // namespace talvex::ssh
