// The hand-driven client.
#include "interop/ssh_io/scripted_peer.h"

#include "interop/ssh_io/harness.h"
#include "ssh/auth/client_auth.h"
#include "ssh/io/strand_call.h"

namespace talvex::testing {

using namespace talvex::ssh;

ScriptedClient::ScriptedClient(asio::ip::tcp::socket socket, Transport transport)
    : socket_(std::move(socket)), transport_(std::move(transport)) {}

// Connects from the caller's executor, builds a client-side Transport and then drives the first
// key exchange by hand; any connect, transport or exchange failure is handed back as the error
// instead of a client.
asio::awaitable<base::Result<std::unique_ptr<ScriptedClient>>> ScriptedClient::connect(int port) {
  asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
  auto [ec] = co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), uint16_t(port)}, kAsTuple);
  if (ec) co_return base::fail("connect: " + ec.message());
  TransportConfig config;
  config.role = Role::Client;
  // Any host key passes, so the scripted client needs no known_hosts entry for the test server's
  // key.
  config.hostKeyCheck = [](const PublicKey&) -> base::Result<void> { return {}; };
  auto transport = Transport::create(std::move(config));
  if (!transport) co_return std::unexpected(transport.error());
  std::unique_ptr<ScriptedClient> client(new ScriptedClient(std::move(socket), std::move(*transport)));
  // Each round writes out whatever the transport has queued, such as KEXINIT or the key-exchange
  // reply, and then feeds it one read's worth of server bytes, until the transport reports keys
  // ready.
  while (!client->transport_.keysReady()) {
    auto flushed = co_await client->flush();
    if (!flushed) co_return std::unexpected(flushed.error());
    auto read = co_await client->readMore();
    if (!read) co_return std::unexpected(read.error());
  }
  co_return client;
}

asio::awaitable<base::Result<void>> ScriptedClient::flush() {
  // The loop repeats because a transport may still have output queued after one write.
  while (!transport_.pendingOutput().empty()) {
    // The queued bytes are copied and consumed before the write is awaited, so the buffer handed
    // to async_write belongs to this frame.
    Bytes out(transport_.pendingOutput().begin(), transport_.pendingOutput().end());
    transport_.consumeOutput(out.size());
    auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(out), kAsTuple);
    if (ec) co_return base::fail("write: " + ec.message());
  }
  co_return base::Result<void>{};
}

asio::awaitable<base::Result<void>> ScriptedClient::readMore() {
  // A single read_some of up to 64 KiB is taken, and only the n bytes actually read are fed to the
  // transport.
  Bytes buffer(64 * 1024);
  auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buffer), kAsTuple);
  if (ec) co_return base::fail("read: " + ec.message());
  co_return transport_.receive(ByteView(buffer).first(n));
}

asio::awaitable<base::Result<void>> ScriptedClient::send(ByteView payload) {
  // The transport's send only queues the packet; flush then puts it on the wire.
  if (auto sent = transport_.send(payload); !sent) co_return sent;
  co_return co_await flush();
}

asio::awaitable<base::Result<Bytes>> ScriptedClient::next() {
  while (true) {
    // A message the transport already holds is returned without touching the socket.
    if (auto message = transport_.nextMessage()) co_return std::move(message->payload);
    // Output is flushed before waiting, since a received packet may have made the transport queue
    // a reply the server is waiting for.
    auto flushed = co_await flush();
    if (!flushed) co_return std::unexpected(flushed.error());
    auto read = co_await readMore();
    if (!read) co_return std::unexpected(read.error());
  }
}

asio::awaitable<base::Result<void>> ScriptedClient::authenticate(const std::string& user, SignerPtr signer) {
  ClientAuthConfig config;
  config.user = user;
  // The signer is offered once; the second call returns nullptr, so ClientAuth gets no further key
  // to try.
  config.methods.push_back(PublicKeyAuth{[signer, given = false]() mutable -> SignerPtr {
    if (given) return nullptr;
    given = true;
    return signer;
  }});
  config.serverSigAlgs = transport_.serverSigAlgs();
  ClientAuth auth(std::move(config), transport_.sessionId());
  base::Result<ClientAuthStep> step = auth.start();
  // Each step's messages are sent first and success ends the loop. A signing request is met
  // locally and fed straight back without a read. Only otherwise is the server's next message
  // awaited.
  while (true) {
    if (!step) co_return std::unexpected(step.error());
    for (const auto& payload : step->send) {
      auto sent = co_await send(payload);
      if (!sent) co_return sent;
    }
    if (step->succeeded) co_return base::Result<void>{};
    if (step->sign) {
      step = auth.provideSignature(step->sign->signer->sign(step->sign->data, step->sign->algorithm));
      continue;
    }
    auto message = co_await next();
    if (!message) co_return std::unexpected(message.error());
    step = auth.handle(*message);
  }
}

}  // namespace talvex::testing
