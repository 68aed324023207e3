// The shared machinery of the io interop tests.
#include "interop/ssh_io/harness.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <future>

#include "ssh/connection/session_requests.h"
#include "ssh/io/handshake.h"
#include "ssh/io/socket_stream.h"
#include "ssh/keys/private_key.h"
#include "ssh/wire/messages.h"

namespace talvex::testing {

using namespace talvex::ssh;

// The work guard keeps each thread's run() from returning while the queue is empty. Every thread
// runs the same context, so handlers may run on any of them.
IoRunner::IoRunner(int threads) : work_(asio::make_work_guard(context_)) {
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { context_.run(); });
}

IoRunner::~IoRunner() { shutdown(); }

// Without threads the action runs on the caller. Otherwise it is posted to the context and the
// caller blocks until it has run, so it must not be called from a context thread that the action
// would need.
void IoRunner::runAndWait(const std::function<void()>& action) {
  if (threads_.empty()) {
    action();
    return;
  }
  std::promise<void> done;
  asio::post(context_, [&] {
    action();
    done.set_value();
  });
  done.get_future().wait();
}

// Dropping the guard and stopping the context abandons pending handlers instead of draining them.
// Clearing `threads_` makes a second call, such as the one in the destructor, do nothing.
void IoRunner::shutdown() {
  work_.reset();
  context_.stop();
  for (auto& t : threads_) t.join();
  threads_.clear();
}

namespace {

constexpr size_t kPumpBuffer = 32 * 1024;

// Echoes until a read fails, which includes end of data, then half-closes. A failed write returns
// at once, without the shutdown or the final wait.
asio::awaitable<void> echo(asio::ip::tcp::socket socket) {
  std::vector<uint8_t> buffer(kPumpBuffer);
  while (true) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), kAsTuple);
    if (ec) break;
    auto [wec, written] = co_await asio::async_write(socket, asio::buffer(buffer.data(), n), kAsTuple);
    if (wec) co_return;
  }
  std::error_code ignored;
  socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  // Wait for the client to close before dropping the socket, so nothing is reset under it.
  co_await socket.async_read_some(asio::buffer(buffer), kAsTuple);
}

// Each accepted socket is served by its own detached coroutine. The loop ends when accept fails,
// for example once the destructor closes the acceptor.
asio::awaitable<void> echoAccept(asio::ip::tcp::acceptor& acceptor) {
  while (true) {
    auto [ec, socket] = co_await acceptor.async_accept(kAsTuple);
    if (ec) co_return;
    asio::co_spawn(acceptor.get_executor(), echo(std::move(socket)), asio::detached);
  }
}

asio::ip::tcp::acceptor loopbackAcceptor(asio::io_context& context) {
  // Port 0 lets the system choose a free port; callers read it back from local_endpoint().
  asio::ip::tcp::acceptor acceptor(context, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return acceptor;
}

}  // namespace

EchoServer::EchoServer(IoRunner& io) : io_(io), acceptor_(loopbackAcceptor(io.context())) {
  port_ = acceptor_.local_endpoint().port();
  // The accept loop holds a reference to `acceptor_`, so the acceptor must outlive it.
  io.spawn(echoAccept(acceptor_));
}

EchoServer::~EchoServer() {
  // Closing from the context's own threads keeps the acceptor's use on one thread at a time.
  io_.runAndWait([this] {
    std::error_code ignored;
    acceptor_.close(ignored);
  });
}

// Copies until end of data or an error, then half-closes the destination in either case so its
// peer sees end of data. The result counts only bytes written successfully.
asio::awaitable<size_t> pump(Channel& from, Stream& to) {
  std::vector<uint8_t> buffer(kPumpBuffer);
  size_t total = 0;
  while (true) {
    auto n = co_await from.read(buffer);
    if (!n || *n == 0) break;
    auto written = co_await to.write(ByteView(buffer).first(*n));
    if (!written) break;
    total += *n;
  }
  co_await to.closeWrite();
  co_return total;
}

// Same as the overload above in the other direction; a Stream is read with readSome.
asio::awaitable<size_t> pump(Stream& from, Channel& to) {
  std::vector<uint8_t> buffer(kPumpBuffer);
  size_t total = 0;
  while (true) {
    auto n = co_await from.readSome(buffer);
    if (!n || *n == 0) break;
    auto written = co_await to.write(ByteView(buffer).first(*n));
    if (!written) break;
    total += *n;
  }
  co_await to.closeWrite();
  co_return total;
}

namespace {

// A failed read returns the error and drops whatever was collected; a zero-byte read is end of
// stream and returns the collected text.
asio::awaitable<base::Result<std::string>> drain(Channel& channel, bool stderrStream) {
  std::string out;
  std::vector<uint8_t> buffer(kPumpBuffer);
  while (true) {
    base::Result<size_t> n = 0;
    if (stderrStream) {
      n = co_await channel.readStderr(buffer);
    } else {
      n = co_await channel.read(buffer);
    }
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) co_return out;
    out.append(reinterpret_cast<const char*>(buffer.data()), *n);
  }
}

}  // namespace

asio::awaitable<base::Result<std::string>> readAll(Channel& channel) { return drain(channel, false); }
asio::awaitable<base::Result<std::string>> readAllStderr(Channel& channel) { return drain(channel, true); }

// --- TestServer ---

TestServer::TestServer(IoRunner& io, ServerConfig config, Handler handler)
    : io_(io), config_(std::move(config)), handler_(std::move(handler)), acceptor_(loopbackAcceptor(io.context())) {
  // With no handler the standard one is used, and with no host keys one ed25519 key is generated.
  // The first host key is the one knownHostsLine() reports.
  if (!handler_) handler_ = standardHandler;
  if (config_.hostKeys.empty()) config_.hostKeys.push_back(*generateEd25519());
  hostKey_ = config_.hostKeys.front();
  if (!config_.publicKey) {
    // The default key check compares blobs under `mu_`, because allowKey() may run on the test's
    // thread while handshakes run on io threads.
    config_.publicKey = [this](const AuthMetadata&, const PublicKey& key) -> AuthVerdict {
      std::lock_guard lock(mu_);
      for (const auto& blob : allowedKeys_) {
        if (blob == key.blob()) return Permissions{{"key", fingerprintSha256(key)}};
      }
      return std::unexpected("unknown key " + fingerprintSha256(key));
    };
  }
  if (!config_.password) {
    // A password passes only when both the user name and the password match one allowed pair
    // exactly.
    config_.password = [this](const AuthMetadata& meta, std::string_view password) -> AuthVerdict {
      std::lock_guard lock(mu_);
      for (const auto& [user, secret] : allowedPasswords_) {
        if (user == meta.user && secret == password) return Permissions{{"password", "yes"}};
      }
      return std::unexpected("bad password for " + meta.user);
    };
  }
  port_ = acceptor_.local_endpoint().port();
  // The accept loop starts last, after `config_` is complete, because every served connection uses
  // it.
  io_.spawn(acceptLoop());
}

TestServer::~TestServer() {
  io_.runAndWait([this] {
    std::error_code ignored;
    acceptor_.close(ignored);
  });
  // Connections still being served would go on calling back into this object.
  io_.shutdown();
}

std::string TestServer::knownHostsLine() const {
  // Uses the "[host]:port" form for the loopback address and the server's port.
  return "[127.0.0.1]:" + std::to_string(port_) + " " + authorizedKeyText(*hostKey_->publicKey());
}

void TestServer::allowKey(const PublicKey& key) {
  std::lock_guard lock(mu_);
  allowedKeys_.push_back(key.blob());
}

void TestServer::allowPassword(const std::string& user, const std::string& password) {
  std::lock_guard lock(mu_);
  allowedPasswords_.emplace_back(user, password);
}

std::vector<ConnectionRecord> TestServer::waitForRecords(size_t count) {
  std::unique_lock lock(mu_);
  // Gives up after 120 seconds and then returns whatever records exist, which may be fewer than
  // `count`.
  changed_.wait_for(lock, std::chrono::seconds(120), [&] { return records_.size() >= count; });
  return records_;
}

std::vector<std::string> TestServer::waitForHandshakeErrors(size_t count) {
  std::unique_lock lock(mu_);
  changed_.wait_for(lock, std::chrono::seconds(60), [&] { return handshakeErrors_.size() >= count; });
  return handshakeErrors_;
}

void TestServer::channelOpened(const Connection& connection) {
  std::lock_guard lock(mu_);
  // Counts are keyed by the connection's address; `mostAtOnce` keeps the highest number of
  // channels open at the same time.
  ChannelCount& count = channelCounts_[&connection];
  ++count.opened;
  count.mostAtOnce = std::max(count.mostAtOnce, ++count.open);
}

void TestServer::channelClosed(const Connection& connection) {
  std::lock_guard lock(mu_);
  --channelCounts_[&connection].open;
}

asio::awaitable<void> TestServer::acceptLoop() {
  while (true) {
    auto [ec, socket] = co_await acceptor_.async_accept(kAsTuple);
    if (ec) co_return;
    io_.spawn(serve(std::move(socket)));
  }
}

asio::awaitable<void> TestServer::serve(asio::ip::tcp::socket socket) {
  // A failed handshake is only recorded and notified; no ConnectionRecord is made for it.
  auto connection = co_await serverHandshake(makeTcpStream(std::move(socket)), config_);
  if (!connection) {
    std::lock_guard lock(mu_);
    handshakeErrors_.push_back(connection.error().message());
    changed_.notify_all();
    co_return;
  }
  co_await handler_(*connection, *this);
  (*connection)->close();
  // The record is built only after the connection has ended, so the closing error and the final
  // key-exchange count are settled.
  base::Error ended = co_await (*connection)->wait();
  auto kex = co_await (*connection)->keyExchangeCount();
  std::lock_guard lock(mu_);
  ConnectionRecord record;
  record.info = (*connection)->info();
  record.keyExchanges = kex ? *kex : 0;
  // The entry is erased so a later connection at the same address starts from zero; a connection
  // that opened no channels reads as zero through operator[].
  ChannelCount count = channelCounts_[connection->get()];
  channelCounts_.erase(connection->get());
  record.channels = count.opened;
  record.mostChannelsAtOnce = count.mostAtOnce;
  record.closeError = ended.message();
  records_.push_back(std::move(record));
  changed_.notify_all();
}

// --- the standard handler ---

namespace {

// Implements a small command set: "exit N" sets the status and sends nothing, "cat" echoes input
// until EOF, "stderr X" writes X to stderr, and anything else is echoed back as "exec: <command>".
// The exit status, EOF and close are always sent, in that order.
asio::awaitable<void> runExec(std::shared_ptr<Channel> channel, std::string command) {
  uint32_t status = 0;
  if (command.rfind("exit ", 0) == 0) {
    status = uint32_t(std::stoul(command.substr(5)));
  } else if (command == "cat") {
    std::vector<uint8_t> buffer(kPumpBuffer);
    while (true) {
      auto n = co_await channel->read(buffer);
      if (!n || *n == 0) break;
      auto written = co_await channel->write(ByteView(buffer).first(*n));
      if (!written) break;
    }
  } else if (command.rfind("stderr ", 0) == 0) {
    co_await channel->writeStderr(asBytes(command.substr(7)));
  } else {
    co_await channel->write(asBytes("exec: " + command + "\n"));
  }
  co_await channel->sendRequest("exit-status", false, ExitStatus{status}.encode());
  co_await channel->closeWrite();
  channel->close();
}

// A shell that echoes its input back until end of input.
asio::awaitable<void> runShell(std::shared_ptr<Channel> channel) { co_await runExec(channel, "cat"); }

// Exec and shell run in their own coroutines so this loop keeps answering later requests such as
// window-change. The exec reply is true only when its payload decodes.
asio::awaitable<void> serveSession(std::shared_ptr<Connection> connection, TestServer& server, NewChannel open) {
  auto accepted = co_await open.accept();
  if (!accepted) co_return;
  std::shared_ptr<Channel> channel = *accepted;
  server.channelOpened(*connection);
  auto requests = channel->requests();
  while (true) {
    auto request = co_await requests.next();
    if (!request) break;
    const std::string& type = request->type();
    if (type == "exec") {
      auto exec = ExecRequest::decode(request->payload());
      request->reply(exec.has_value());
      if (exec) asio::co_spawn(channel->executor(), runExec(channel, exec->command), asio::detached);
    } else if (type == "shell") {
      request->reply(true);
      asio::co_spawn(channel->executor(), runShell(channel), asio::detached);
    } else if (type == "pty-req" || type == "env" || type == "window-change") {
      request->reply(true);
    } else {
      request->reply(false);
    }
  }
  server.channelClosed(*connection);
}

// Dials the target before accepting, so a bad payload or a failed connect becomes a refusal with
// the connect-failed code rather than a channel that closes at once.
asio::awaitable<void> serveDirectTcpip(std::shared_ptr<Connection> connection, TestServer& server, NewChannel open) {
  auto target = DirectTcpip::decode(open.extraData());
  if (!target) {
    open.reject(kOpenConnectFailed, "bad direct-tcpip payload");
    co_return;
  }
  auto executor = co_await asio::this_coro::executor;
  auto stream = co_await dialTcp(executor, target->host + ":" + std::to_string(target->port));
  if (!stream) {
    open.reject(kOpenConnectFailed, stream.error().message());
    co_return;
  }
  auto accepted = co_await open.accept();
  if (!accepted) co_return;
  std::shared_ptr<Channel> channel = *accepted;
  server.channelOpened(*connection);
  using namespace asio::experimental::awaitable_operators;
  // Both directions run at once, and the channel is closed only after each side has reached end of
  // data or failed.
  co_await (pump(*channel, **stream) && pump(**stream, *channel));
  channel->close();
  (*stream)->close();
  server.channelClosed(*connection);
}

asio::awaitable<void> answerGlobalRequests(std::shared_ptr<Connection> connection) {
  auto requests = connection->globalRequests();
  while (true) {
    auto request = co_await requests.next();
    if (!request) co_return;
    // "echo@test" is answered with success and its own payload.
    if (request->type() == "echo@test") request->reply(true, request->payload());
    // Anything else is dropped, which answers failure when a reply is wanted.
  }
}

}  // namespace

// Returns when the incoming-channel stream ends. Channel types other than session and direct-tcpip
// are refused as unknown.
asio::awaitable<void> TestServer::standardHandler(std::shared_ptr<Connection> connection, TestServer& server) {
  auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, answerGlobalRequests(connection), asio::detached);
  auto opens = connection->incomingChannels();
  while (true) {
    auto open = co_await opens.next();
    if (!open) break;
    // Each channel's tasks share a strand: its TCP socket is used from one thread at a time.
    if (open->type() == "session") {
      asio::co_spawn(asio::make_strand(executor), serveSession(connection, server, std::move(*open)), asio::detached);
    } else if (open->type() == "direct-tcpip") {
      asio::co_spawn(asio::make_strand(executor), serveDirectTcpip(connection, server, std::move(*open)),
                     asio::detached);
    } else {
      open->reject(kOpenUnknownChannelType, "unsupported channel type");
    }
  }
}

}  // namespace talvex::testing
