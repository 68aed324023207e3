// The socket-pair link, the counting stream and the hand-driven peer.
#include "interop/ssh_safety/hostile_peer.h"

#include <openssl/rand.h>

#include "ssh/auth/client_auth.h"
#include "ssh/auth/server_auth.h"
#include "ssh/io/socket_stream.h"
#include "ssh/io/strand_call.h"
#include "ssh/keys/private_key.h"
#include "ssh/wire/messages.h"
#include "ssh/wire/writer.h"

namespace talvex::testing {

using namespace talvex::ssh;

// Two threads run the one context, so handlers of a strand-less caller can truly overlap; the work
// guard keeps each run() from returning while no handler is queued yet.
SafetyIo::SafetyIo() : work_(context_.get_executor()) {
  for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { context_.run(); });
}

// Dropping the guard alone would leave run() busy as long as any coroutine still waits, such as a
// detached loop on a connection, so stop() follows to make both threads return before they are
// joined.
SafetyIo::~SafetyIo() {
  work_.reset();
  context_.stop();
  for (auto& thread : threads_) thread.join();
}

namespace {

// Counts the bytes our io layer takes from and gives to its stream.
class CountingStream : public Stream {
 public:
  CountingStream(std::unique_ptr<Stream> inner, std::shared_ptr<StreamCounters> counters)
      : inner_(std::move(inner)), counters_(std::move(counters)) {}

  // Only a successful read is counted, by the number of bytes it returned, so bytesRead is what
  // our io layer really took from the socket.
  asio::awaitable<base::Result<size_t>> readSome(std::span<uint8_t> buffer) override {
    auto n = co_await inner_->readSome(buffer);
    if (n) counters_->bytesRead += *n;
    co_return n;
  }
  // The whole buffer is counted only once the inner write reports success; a failed write adds
  // nothing.
  asio::awaitable<base::Result<void>> write(ByteView data) override {
    auto written = co_await inner_->write(data);
    if (written) counters_->bytesWritten += data.size();
    co_return written;
  }
  // The half-close passes straight through and is not counted.
  asio::awaitable<base::Result<void>> closeWrite() override { return inner_->closeWrite(); }
  void close() override { inner_->close(); }
  asio::any_io_executor executor() const override { return inner_->executor(); }
  std::string remoteAddress() const override { return inner_->remoteAddress(); }

 private:
  std::unique_ptr<Stream> inner_;
  std::shared_ptr<StreamCounters> counters_;
};

}  // namespace

// connect_pair gives two local sockets already joined to each other. Our end is wrapped as a
// Stream and then counted, while the raw other end goes to the peer. The counters are shared, so a
// test can still read them after the stream has been moved into a connection.
Link makeLink(asio::io_context& context) {
  asio::local::stream_protocol::socket ours(context), peer(context);
  asio::local::connect_pair(ours, peer);
  auto counters = std::make_shared<StreamCounters>();
  auto stream = std::make_unique<CountingStream>(makeUnixStream(std::move(ours), "hostile-peer"), counters);
  return Link{std::move(stream), std::move(counters), std::move(peer)};
}

// With no padding given, the length is chosen so that the 4-byte length, the padding byte, the
// payload and the padding end on a multiple of 8, with at least 4 bytes of padding. For a 20-byte
// payload: 25 % 8 = 1, so pad = 7 and the packet is 32 bytes. For a 2-byte payload: 7 % 8 = 7, so
// pad = 1, which is raised to 9 and gives 16 bytes.
Bytes plainPacket(ByteView payload, std::optional<uint8_t> padding) {
  uint8_t pad = 0;
  if (padding) {
    pad = *padding;
  } else {
    pad = uint8_t(8 - (4 + 1 + payload.size()) % 8);
    if (pad < 4) pad += 8;
  }
  Bytes padBytes(pad);
  RAND_bytes(padBytes.data(), int(padBytes.size()));
  Writer out;
  // The length field counts the padding byte, the payload and the padding, but not itself. It
  // always matches the bytes written, even when a chosen padding breaks the padding rules.
  out.u32(uint32_t(1 + payload.size() + pad)).byte(pad).raw(payload).raw(padBytes);
  return out.take();
}

HostilePeer::HostilePeer(asio::local::stream_protocol::socket socket, Transport transport)
    : socket_(std::move(socket)), transport_(std::move(transport)) {}

// Only a client role gets the accept-all host-key check, and only when none was set; a server's
// configuration passes through as given.
base::Result<std::unique_ptr<HostilePeer>> HostilePeer::create(asio::local::stream_protocol::socket socket,
                                                               TransportConfig config) {
  if (config.role == Role::Client && !config.hostKeyCheck) {
    config.hostKeyCheck = [](const PublicKey&) -> base::Result<void> { return {}; };
  }
  auto transport = Transport::create(std::move(config));
  if (!transport) return std::unexpected(transport.error());
  return std::unique_ptr<HostilePeer>(new HostilePeer(std::move(socket), std::move(*transport)));
}

// What was copied is consumed exactly, so a later flush does not send those bytes a second time.
Bytes HostilePeer::takeOutput() {
  Bytes out(transport_.pendingOutput().begin(), transport_.pendingOutput().end());
  transport_.consumeOutput(out.size());
  return out;
}

// Bypasses the Transport entirely: the bytes go out as they are, whether altered, split or out of
// order.
asio::awaitable<base::Result<void>> HostilePeer::writeRaw(ByteView bytes) {
  auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(bytes.data(), bytes.size()), kAsTuple);
  if (ec) co_return base::fail("peer write: " + ec.message());
  co_return base::Result<void>{};
}

// Stops at the first failed write and leaves nothing queued on success.
asio::awaitable<base::Result<void>> HostilePeer::flush() {
  while (!transport_.pendingOutput().empty()) {
    Bytes out = takeOutput();
    auto written = co_await writeRaw(out);
    if (!written) co_return written;
  }
  co_return base::Result<void>{};
}

// The bytes read are dropped, so the Transport's state stays as it was and it never answers what
// arrived.
asio::awaitable<base::Result<size_t>> HostilePeer::readRaw() {
  Bytes buffer(64 * 1024);
  auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buffer), kAsTuple);
  if (ec) co_return base::fail("peer read: " + ec.message());
  co_return n;
}

// One read of up to 64 KiB. A receive error, such as a disconnect the Transport decoded, comes
// back as this call's error.
asio::awaitable<base::Result<void>> HostilePeer::readMore() {
  Bytes buffer(64 * 1024);
  auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buffer), kAsTuple);
  if (ec) co_return base::fail("peer read: " + ec.message());
  co_return transport_.receive(ByteView(buffer).first(n));
}

// Each round flushes before reading, so what the Transport queued (its identification, KEXINIT and
// replies) reaches the other side before this peer waits on it. The last flush sends whatever the
// final receive produced.
asio::awaitable<base::Result<void>> HostilePeer::completeKex() {
  while (!transport_.keysReady()) {
    if (auto flushed = co_await flush(); !flushed) co_return flushed;
    if (auto read = co_await readMore(); !read) co_return read;
  }
  co_return co_await flush();
}

// Queues one payload and writes it at once.
asio::awaitable<base::Result<void>> HostilePeer::send(ByteView payload) {
  if (auto sent = transport_.send(payload); !sent) co_return sent;
  co_return co_await flush();
}

// Messages already decoded are handed out first. The socket is read only when none is left, and a
// flush comes before each read so that replies the Transport queued by itself are not held back
// while waiting.
asio::awaitable<base::Result<Bytes>> HostilePeer::next() {
  while (true) {
    if (auto message = transport_.nextMessage()) co_return std::move(message->payload);
    if (auto flushed = co_await flush(); !flushed) co_return std::unexpected(flushed.error());
    if (auto read = co_await readMore(); !read) co_return std::unexpected(read.error());
  }
}

// The signer callback hands out the key once and then nullptr, so a rejected key ends the method
// list instead of being offered again. Each step's payloads are sent first. A step asking for a
// signature is answered at once without reading, and any other step waits for the next message.
asio::awaitable<base::Result<void>> HostilePeer::authenticate(const std::string& user, SignerPtr signer) {
  ClientAuthConfig config;
  config.user = user;
  config.methods.push_back(PublicKeyAuth{[signer, given = false]() mutable -> SignerPtr {
    if (given) return nullptr;
    given = true;
    return signer;
  }});
  config.serverSigAlgs = transport_.serverSigAlgs();
  ClientAuth auth(std::move(config), transport_.sessionId());
  base::Result<ClientAuthStep> step = auth.start();
  while (true) {
    if (!step) co_return std::unexpected(step.error());
    for (const auto& payload : step->send) {
      if (auto sent = co_await send(payload); !sent) co_return sent;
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

// Any public key is accepted; the loop ends at the step that reports success, or at the first
// read, handling or send error.
asio::awaitable<base::Result<void>> HostilePeer::acceptAuthentication() {
  ServerAuthConfig config;
  config.publicKey = [](const AuthMetadata&, const PublicKey&) -> AuthVerdict { return Permissions{}; };
  ServerAuth auth(std::move(config), transport_.sessionId(), "our-client");
  while (true) {
    auto message = co_await next();
    if (!message) co_return std::unexpected(message.error());
    auto step = auth.handle(*message);
    if (!step) co_return std::unexpected(step.error());
    for (const auto& payload : step->send) {
      if (auto sent = co_await send(payload); !sent) co_return sent;
    }
    if (step->succeeded) co_return base::Result<void>{};
  }
}

// The only way out is a failed read. The text returned is that error's message, which carries the
// disconnect reason when the Transport decoded one.
asio::awaitable<std::string> HostilePeer::readUntilEnd() {
  while (true) {
    auto read = co_await readMore();
    if (!read) co_return read.error().message();
    // Decoded messages are drained and thrown away so they do not pile up; nothing is answered.
    while (transport_.nextMessage()) {
    }
  }
}

// Throws rather than returning an error, since its callers build configurations with no error
// path.
SignerPtr newKey() {
  auto key = generateEd25519();
  if (!key) throw std::runtime_error(key.error().message());
  return *key;
}

TransportConfig peerConfig(Role role) {
  TransportConfig config;
  config.role = role;
  // Only a server needs a host key of its own.
  if (role == Role::Server) config.hostKeys = {newKey()};
  return config;
}

ServerConfig serverConfig(PublicKeyCallback publicKey) {
  ServerConfig config;
  config.hostKeys = {newKey()};
  config.publicKey = std::move(publicKey);
  return config;
}

ClientConfig clientConfig(SignerPtr signer) {
  ClientConfig config;
  config.user = "mallory";
  config.signers = fixedSigners({std::move(signer)});
  // Every host key is accepted.
  config.hostKey = [](const PublicKey&) -> base::Result<void> { return {}; };
  return config;
}

}  // namespace talvex::testing
