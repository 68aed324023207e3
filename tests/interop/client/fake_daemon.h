// What the tunnel client's interop tests share: io_contexts running on two threads each, a daemon
// built on our own SSH server that the real Client connects to (host key, public-key check, its
// keepalive answers chosen by the test, every connection handed to the test to drive), the real
// Client running its reconnect loop with its log captured, and the local targets tunnels lead to.
//
// Coroutines here never use ASSERT_*; they hand results back to the test's thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Standard headers first: Asio decides on aligned allocation from macros they define.
#include <asio.hpp>

#include "client/client.h"
#include "ssh/io/channel.h"
#include "ssh/io/connection.h"
#include "ssh/keys/signer.h"
#include "support/process.h"

// See src/ssh/io/handshake.cpp: GCC 12 misreads Asio's coroutine-frame allocation.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace talvex::testing {

class IoThreads {
 public:
  IoThreads();
  ~IoThreads();
  asio::io_context& context() { return context_; }

  // Runs `task` on a strand of its own and waits for its result on the calling thread.
  template <typename T>
  T run(asio::awaitable<T> task) {
    return asio::co_spawn(asio::make_strand(context_), std::move(task), asio::use_future).get();
  }
  void spawn(asio::awaitable<void> task) {
    asio::co_spawn(asio::make_strand(context_), std::move(task), asio::detached);
  }
  // Ends every task (their frames are destroyed) and joins the threads; repeatable.
  void stop();

 private:
  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// One keepalive the daemon received.
struct SeenRequest {
  std::string type;
  bool wantReply = false;
  size_t payloadSize = 0;
};

class FakeDaemon {
 public:
  enum class KeepaliveAnswer { success, failure, never };

  // Listens on 127.0.0.1 with a fresh Ed25519 host key; accepts `machineKey` only.
  FakeDaemon(IoThreads& io, ssh::PublicKeyPtr machineKey);
  ~FakeDaemon();
  // Stops listening and closes every connection; repeatable.
  void shutdown();

  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // "ssh-ed25519 AAAA...": the line a machine pins.
  std::string hostKeyLine() const;
  void answerKeepalives(KeepaliveAnswer answer);

  // The next connection that passed authentication, in the order they came (null after 30 s
  // without one).
  std::shared_ptr<ssh::Connection> nextConnection();
  // Waits until this many handshakes failed (up to 30 s); their errors.
  std::vector<std::string> waitForHandshakeErrors(size_t count);
  // Waits until this many global requests arrived (up to 30 s); all seen so far.
  std::vector<SeenRequest> waitForRequests(size_t count);
  // Connections that passed authentication so far.
  size_t connectionsAccepted();

 private:
  asio::awaitable<void> acceptLoop();
  asio::awaitable<void> serve(asio::ip::tcp::socket socket);
  asio::awaitable<void> answer(ssh::GlobalRequests requests);

  IoThreads& io_;
  ssh::PublicKeyPtr machineKey_;
  ssh::SignerPtr hostKey_;
  asio::ip::tcp::acceptor acceptor_;
  int port_ = 0;

  std::mutex mu_;
  std::condition_variable changed_;
  KeepaliveAnswer keepaliveAnswer_ = KeepaliveAnswer::success;
  std::deque<std::shared_ptr<ssh::Connection>> connections_;  // not yet taken by the test
  std::vector<std::shared_ptr<ssh::Connection>> everyConnection_;
  std::vector<std::string> handshakeErrors_;
  std::vector<SeenRequest> requests_;
};

// The real Client on an io_context of its own, its log going to a file the test reads.
class RunningClient {
 public:
  // Starts the reconnect loop of `client` (whose timers the test has set).
  explicit RunningClient(std::shared_ptr<client::Client> client);
  ~RunningClient();

  std::string log() const;
  // Waits (up to 30 s) until the log holds `text` `count` times.
  bool waitForLog(const std::string& text, int count = 1) const;

 private:
  TempDir dir_;
  int logFd_ = -1;
  IoThreads io_;
  std::shared_ptr<client::Client> client_;
};

// A machine key: the signer, and the same key as a PEM file in `dir` for Client::New.
struct MachineKey {
  ssh::SignerPtr signer;
  std::string path;
};
MachineKey machineKeyIn(const TempDir& dir);

// Echoes every connection's bytes, half-closing when its peer does.
class EchoTarget {
 public:
  explicit EchoTarget(IoThreads& io);
  ~EchoTarget();
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  asio::ip::tcp::acceptor acceptor_;
  int port_ = 0;
};

// Reads a channel's data until its end (or an error, returned instead).
asio::awaitable<base::Result<std::string>> readAll(ssh::Channel& channel);

}  // namespace talvex::testing
