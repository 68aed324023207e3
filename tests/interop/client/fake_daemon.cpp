// The shared machinery of the tunnel client's interop tests.
#include "interop/client/fake_daemon.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include "base/log.h"
#include "base/strings.h"
#include "ssh/io/config.h"
#include "ssh/io/handshake.h"
#include "ssh/io/socket_stream.h"
#include "ssh/io/strand_call.h"
#include "ssh/keys/private_key.h"
#include "ssh/keys/public_key.h"

namespace talvex::testing {

using namespace std::chrono_literals;

namespace {

// Binding to port 0 lets the system choose a free loopback port, which the callers read back
// through local_endpoint().
asio::ip::tcp::acceptor loopbackAcceptor(asio::io_context& context) {
  return asio::ip::tcp::acceptor(context, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
}

// Closes an acceptor from its own context's threads, so its use stays on one thread at a time.
void closeAcceptor(asio::ip::tcp::acceptor& acceptor) {
  // The promise makes the caller block until close() has run on the acceptor's executor, so the
  // acceptor is already closed when the caller goes on, for example to destroy it.
  std::promise<void> done;
  asio::post(acceptor.get_executor(), [&] {
    std::error_code ignored;
    acceptor.close(ignored);
    done.set_value();
  });
  done.get_future().wait();
}

}  // namespace

// --- IoThreads ---

IoThreads::IoThreads() : work_(asio::make_work_guard(context_)) {
  // Two threads run the same context; the work guard keeps run() from returning while no handler
  // is queued.
  for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { context_.run(); });
}

IoThreads::~IoThreads() { stop(); }

void IoThreads::stop() {
  // Releasing the guard and calling stop() makes run() return even with handlers still queued; the
  // joinable() check is what lets stop() run again from the destructor.
  work_.reset();
  context_.stop();
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
}

// --- FakeDaemon ---

FakeDaemon::FakeDaemon(IoThreads& io, ssh::PublicKeyPtr machineKey)
    : io_(io), machineKey_(std::move(machineKey)), hostKey_(*ssh::generateEd25519()), acceptor_(loopbackAcceptor(io.context())) {
  // The port is read once here, after the bind, for address().
  port_ = acceptor_.local_endpoint().port();
  // The accept loop starts at once and runs until the acceptor is closed, when async_accept
  // returns an error.
  io_.spawn(acceptLoop());
}

FakeDaemon::~FakeDaemon() { shutdown(); }

void FakeDaemon::shutdown() {
  // The acceptor is closed first, then every connection ever accepted is closed, including those
  // the test has already taken with nextConnection().
  closeAcceptor(acceptor_);
  std::lock_guard lock(mu_);
  for (auto& conn : everyConnection_) conn->close();
}

std::string FakeDaemon::hostKeyLine() const { return ssh::authorizedKeyText(*hostKey_->publicKey()); }

// answer() reads this setting afresh for each request, so a change applies to the next request on
// every open connection.
void FakeDaemon::answerKeepalives(KeepaliveAnswer answer) {
  std::lock_guard lock(mu_);
  keepaliveAnswer_ = answer;
}

// Connections are handed out in arrival order; each is returned once, while everyConnection_ still
// keeps it for shutdown() and the count.
std::shared_ptr<ssh::Connection> FakeDaemon::nextConnection() {
  std::unique_lock lock(mu_);
  if (!changed_.wait_for(lock, 30s, [&] { return !connections_.empty(); })) return nullptr;
  auto conn = connections_.front();
  connections_.pop_front();
  return conn;
}

// On timeout this returns however many errors there are, possibly fewer than `count`, so callers
// check the size.
std::vector<std::string> FakeDaemon::waitForHandshakeErrors(size_t count) {
  std::unique_lock lock(mu_);
  changed_.wait_for(lock, 30s, [&] { return handshakeErrors_.size() >= count; });
  return handshakeErrors_;
}

// Like the error wait, this can return fewer than `count` entries after 30 s.
std::vector<SeenRequest> FakeDaemon::waitForRequests(size_t count) {
  std::unique_lock lock(mu_);
  changed_.wait_for(lock, 30s, [&] { return requests_.size() >= count; });
  return requests_;
}

size_t FakeDaemon::connectionsAccepted() {
  std::lock_guard lock(mu_);
  return everyConnection_.size();
}

asio::awaitable<void> FakeDaemon::acceptLoop() {
  while (true) {
    auto [ec, socket] = co_await acceptor_.async_accept(ssh::kAsTuple);
    if (ec) co_return;
    // Each accepted socket is served by its own coroutine on a new strand, so handshakes can run
    // side by side.
    io_.spawn(serve(std::move(socket)));
  }
}

asio::awaitable<void> FakeDaemon::serve(asio::ip::tcp::socket socket) {
  ssh::ServerConfig config;
  config.version = "SSH-2.0-talvex";
  config.hostKeys = {hostKey_};
  // Authentication passes only when the offered key's blob equals the machine key's byte for byte;
  // the connection is then named by the user the client sent, and any other key is refused with a
  // message carrying its SHA256 fingerprint.
  config.publicKey = [key = machineKey_](const ssh::AuthMetadata& meta, const ssh::PublicKey& offered) -> ssh::AuthVerdict {
    if (offered.blob() != key->blob()) return std::unexpected("unknown key " + ssh::fingerprintSha256(offered));
    return ssh::Permissions{{"role", "client"}, {"name", meta.user}};
  };
  auto connection = co_await ssh::serverHandshake(ssh::makeTcpStream(std::move(socket)), std::move(config));
  if (!connection) {
    std::lock_guard lock(mu_);
    // Failed handshakes are recorded and never queued as connections; the host key mismatch test
    // waits for two of them.
    handshakeErrors_.push_back(connection.error().message());
    changed_.notify_all();
    co_return;
  }
  auto executor = co_await asio::this_coro::executor;
  // Global requests are answered from the moment the handshake ends, even if the test never takes
  // this connection.
  asio::co_spawn(executor, answer((*connection)->globalRequests()), asio::detached);
  std::lock_guard lock(mu_);
  connections_.push_back(*connection);
  everyConnection_.push_back(*connection);
  changed_.notify_all();
}

// Every global request is recorded, whatever its type, and then answered according to the current
// policy.
asio::awaitable<void> FakeDaemon::answer(ssh::GlobalRequests requests) {
  // Requests left unanswered are held here until the connection ends.
  std::vector<ssh::GlobalRequest> held;
  while (true) {
    auto request = co_await requests.next();
    // An empty result from next() means the connection has ended, which also frees the held
    // requests.
    if (!request) co_return;
    KeepaliveAnswer policy;
    {
      std::lock_guard lock(mu_);
      requests_.push_back({request->type(), request->wantReply(), request->payload().size()});
      changed_.notify_all();
      // The policy is copied under the lock so that the reply is sent outside it.
      policy = keepaliveAnswer_;
    }
    if (policy == KeepaliveAnswer::never) {
      // Under `never` each request is moved into `held` and stays unanswered while the loop runs,
      // which is what lets the client's keepalive timer run out.
      held.push_back(std::move(*request));
    } else {
      request->reply(policy == KeepaliveAnswer::success);
    }
  }
}

// --- RunningClient ---

RunningClient::RunningClient(std::shared_ptr<client::Client> client) : client_(std::move(client)) {
  // The client's log lines go to a file in this instance's temporary directory, opened for append,
  // until the destructor points logging back at descriptor 2.
  logFd_ = ::open(dir_.file("log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  base::setLogDescriptor(logFd_);
  io_.spawn(client_->reconnectLoop());
}

// Polls up to 300 times at 100 ms, about 30 s, for the last log line to be a backoff announcement
// before stopping the threads.
RunningClient::~RunningClient() {
  // Stopped while it waits out a backoff, nothing of a connection is left half-way (the daemon is
  // gone by now, so every attempt fails at once and ends in a wait).
  for (int i = 0; i < 300; ++i) {
    const auto lines = base::split(base::trimSpace(log()), "\n");
    if (!lines.empty() && lines.back().find("reconnecting in ") != std::string::npos) break;
    std::this_thread::sleep_for(100ms);
  }
  // The threads are stopped before logging goes back to descriptor 2 and before the file is
  // closed, so no log line is written to a closed descriptor.
  io_.stop();
  base::setLogDescriptor(2);
  ::close(logFd_);
}

std::string RunningClient::log() const { return readWholeFile(dir_.file("log")); }

// Counts matches that do not overlap: each search resumes after the previous match, so "aa" is
// found once in "aaa", and "ab" three times in "ababab".
bool RunningClient::waitForLog(const std::string& text, int count) const {
  for (int i = 0; i < 300; ++i) {
    const std::string written = log();
    int seen = 0;
    for (size_t at = written.find(text); at != std::string::npos; at = written.find(text, at + text.size())) ++seen;
    if (seen >= count) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// --- keys and targets ---

MachineKey machineKeyIn(const TempDir& dir) {
  // A fresh Ed25519 key is written as an OpenSSH private key with the comment "web-1"; the signer
  // returned and the file hold the same key.
  auto signer = ssh::generateEd25519();
  auto pem = ssh::encodeOpenSSHPrivateKey(**signer, "web-1");
  const std::string path = dir.file("machine_key");
  writeWholeFile(path, *pem);
  return {*signer, path};
}

namespace {

asio::awaitable<void> echo(asio::ip::tcp::socket socket) {
  std::vector<uint8_t> buffer(64 * 1024);
  while (true) {
    // Any read error, end of data included, ends the echo loop.
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), ssh::kAsTuple);
    if (ec) break;
    auto [writeError, written] = co_await asio::async_write(socket, asio::buffer(buffer.data(), n), ssh::kAsTuple);
    // After a failed write the coroutine returns without half-closing or waiting.
    if (writeError) co_return;
  }
  std::error_code ignored;
  // Half-closes only the sending side, so the peer sees end of data while the socket can still
  // read.
  socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  // Wait for the peer to close before dropping the socket, so nothing is reset under it.
  co_await socket.async_read_some(asio::buffer(buffer), ssh::kAsTuple);
}

asio::awaitable<void> echoAccept(asio::ip::tcp::acceptor& acceptor) {
  while (true) {
    auto [ec, socket] = co_await acceptor.async_accept(ssh::kAsTuple);
    if (ec) co_return;
    // Each connection is echoed on a strand of its own, so tunnels to this target are served side
    // by side.
    asio::co_spawn(asio::make_strand(acceptor.get_executor()), echo(std::move(socket)), asio::detached);
  }
}

}  // namespace

EchoTarget::EchoTarget(IoThreads& io) : acceptor_(loopbackAcceptor(io.context())) {
  port_ = acceptor_.local_endpoint().port();
  io.spawn(echoAccept(acceptor_));
}

// Closing the acceptor ends echoAccept(); connections that are already open keep running.
EchoTarget::~EchoTarget() { closeAcceptor(acceptor_); }

// Data is gathered in 64 KiB reads; a read of 0 bytes marks the end, and any error is returned in
// place of the partial data.
asio::awaitable<base::Result<std::string>> readAll(ssh::Channel& channel) {
  std::string out;
  std::vector<uint8_t> buffer(64 * 1024);
  while (true) {
    auto n = co_await channel.read(buffer);
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) co_return out;
    out.append(reinterpret_cast<const char*>(buffer.data()), *n);
  }
}

}  // namespace talvex::testing
