// What the io interop tests share: an io_context running on two threads (so that the strand
// discipline is really exercised), a TCP echo server to be the far end of forwarded channels, byte
// pumps between channels and streams, and TestServer — our SSH server on 127.0.0.1 with a fresh
// Ed25519 host key and a configurable connection handler, recording what happened for the test.
//
// Coroutines here never use ASSERT_* (a `return` there would not compile); they hand results back
// to the test's thread, which checks them.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Standard headers first: Asio decides on aligned allocation from macros they define.
#include <asio.hpp>

#include "ssh/io/channel.h"
#include "ssh/io/config.h"
#include "ssh/io/connection.h"
#include "ssh/io/stream.h"
#include "ssh/keys/signer.h"

// See src/ssh/io/handshake.cpp: GCC 12 misreads Asio's coroutine-frame allocation.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace talvex::testing {

class IoRunner {
 public:
  explicit IoRunner(int threads = 2);
  ~IoRunner();

  asio::io_context& context() { return context_; }
  asio::any_io_executor executor() { return context_.get_executor(); }
  // Stops the context and joins its threads: no task runs after this returns. Repeatable.
  void shutdown();
  // Runs `action` on the context's threads and waits for it; inline once the context is shut down.
  void runAndWait(const std::function<void()>& action);

  // Runs `task` on a strand of its own and waits for its result on the calling thread. Like every
  // coroutine of the daemon, a task runs on a strand: what it starts runs in the order started, and
  // a `||` race is only sound there (Asio 1.22 hooks the race's cancellation into the awaiting
  // frame after starting both sides, which on a bare multi-threaded context may already be gone).
  template <typename T>
  T run(asio::awaitable<T> task) {
    return asio::co_spawn(asio::make_strand(context_), std::move(task), asio::use_future).get();
  }
  void spawn(asio::awaitable<void> task) {
    asio::co_spawn(asio::make_strand(context_), std::move(task), asio::detached);
  }

 private:
  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// Echoes every connection's bytes back, half-closing when its client does.
class EchoServer {
 public:
  explicit EchoServer(IoRunner& io);
  ~EchoServer();
  int port() const { return port_; }

 private:
  IoRunner& io_;
  asio::ip::tcp::acceptor acceptor_;
  int port_ = 0;
};

// Copies `from` into `to` until end of data, then ends `to`'s sending side; returns the bytes copied.
asio::awaitable<size_t> pump(ssh::Channel& from, ssh::Stream& to);
asio::awaitable<size_t> pump(ssh::Stream& from, ssh::Channel& to);
// Reads a channel's data until EOF (or an error, which is returned instead).
asio::awaitable<base::Result<std::string>> readAll(ssh::Channel& channel);
asio::awaitable<base::Result<std::string>> readAllStderr(ssh::Channel& channel);

// What one connection to TestServer came to.
struct ConnectionRecord {
  ssh::ConnectionInfo info;
  uint64_t keyExchanges = 0;
  int channels = 0;
  int mostChannelsAtOnce = 0;
  std::string closeError;
};

class TestServer {
 public:
  using Handler = std::function<asio::awaitable<void>(std::shared_ptr<ssh::Connection>, TestServer&)>;

  // Serves with `handler` (standardHandler when empty) under `config`, whose host key, callbacks
  // and version are filled in here when empty. Destroying the server shuts `io` down, since the
  // tasks serving its connections refer to it.
  TestServer(IoRunner& io, ssh::ServerConfig config = {}, Handler handler = {});
  ~TestServer();

  int port() const { return port_; }
  // The known_hosts line for our host key at this port.
  std::string knownHostsLine() const;
  const ssh::SignerPtr& hostKey() const { return hostKey_; }

  // The public-key callback accepts these keys (granting {"key": fingerprint}) and rejects others
  // with "unknown key <fingerprint>"; the password callback accepts this pair and rejects others
  // with "bad password for <user>".
  void allowKey(const ssh::PublicKey& key);
  void allowPassword(const std::string& user, const std::string& password);

  // Waits until `count` connections have ended (their handlers returned) and returns every record.
  std::vector<ConnectionRecord> waitForRecords(size_t count);
  // Waits until `count` handshakes have failed and returns their errors.
  std::vector<std::string> waitForHandshakeErrors(size_t count);

  // The handler used when none is given: sessions (exec with the commands below, shell echoing
  // its input), direct-tcpip to the requested address, global request "echo@test" answered with
  // its own payload, everything else refused. Exec commands: "exit N" ends with status N; "cat"
  // echoes standard input; "stderr TEXT" writes TEXT to stderr; anything else prints
  // "exec: <command>\n" and ends with status 0.
  static asio::awaitable<void> standardHandler(std::shared_ptr<ssh::Connection> connection, TestServer& server);

  // For handlers: counts a channel opened on the connection being served.
  void channelOpened(const ssh::Connection& connection);
  void channelClosed(const ssh::Connection& connection);

 private:
  asio::awaitable<void> acceptLoop();
  asio::awaitable<void> serve(asio::ip::tcp::socket socket);

  IoRunner& io_;
  ssh::ServerConfig config_;
  Handler handler_;
  ssh::SignerPtr hostKey_;
  asio::ip::tcp::acceptor acceptor_;
  int port_ = 0;

  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<ssh::Bytes> allowedKeys_;
  std::vector<std::pair<std::string, std::string>> allowedPasswords_;
  std::vector<ConnectionRecord> records_;
  std::vector<std::string> handshakeErrors_;
  struct ChannelCount {
    int opened = 0;
    int open = 0;
    int mostAtOnce = 0;
  };
  std::map<const ssh::Connection*, ChannelCount> channelCounts_;
};

}  // namespace talvex::testing
