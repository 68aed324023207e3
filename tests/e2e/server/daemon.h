// What the daemon's end-to-end tests share: the built `talvex server` running as a child process on
// 127.0.0.1 with a free port and a temporary data directory, its log readable as it grows; OpenSSH's
// `ssh` as an admin's client; and a machine's side of the connection built on our own SSH client.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <asio.hpp>

#include "ssh/io/connection.h"
#include "ssh/keys/signer.h"
#include "support/child_process.h"
#include "support/process.h"

// See src/ssh/io/handshake.cpp: GCC 12 misreads Asio's coroutine-frame allocation.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace talvex::testing {

class Daemon {
 public:
  // Prepares a data directory; write its files before start().
  Daemon();
  ~Daemon();

  const TempDir& data() const { return data_; }
  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  // Starts `talvex server` with `env` added to the environment and waits until it listens; false
  // (with the log for the message) when it never did.
  bool start(const std::map<std::string, std::string>& env = {});
  // Ends the daemon (SIGTERM); start() may run it again on the same port and data directory.
  void stop();
  // The log so far.
  std::string log() const;
  // Waits (up to a minute) until the log contains `text` `count` times; false if it never did.
  bool waitForLog(const std::string& text, int count = 1) const;

  // A known_hosts file holding the daemon's host key: the TALVEX_HOST_PUBKEY it was started with,
  // or host_key.pub of the data directory.
  std::string knownHostsFile() const;
  std::string hostKeyText() const;

 private:
  TempDir data_;
  TempDir scratch_;
  int port_;
  std::string declaredHostKey_;
  std::unique_ptr<ChildProcess> process_;
  int starts_ = 0;
};

// How often `text` occurs in `haystack`.
int occurrences(const std::string& haystack, const std::string& text);

// Runs OpenSSH's ssh as an admin would, with identity file `key`, against the daemon, host key
// checked against the daemon's own; `command` runs in an admin session.
ProcessResult runSsh(const Daemon& daemon, const std::string& key, const std::string& user = "talvex",
                     const std::string& command = "list");
// The same with further ssh `options` before the destination, and `command` words after it; no
// words ask for a shell.
ProcessResult runSshWith(const Daemon& daemon, const std::string& key, const std::string& user,
                         const std::vector<std::string>& options, const std::vector<std::string>& command);

// The text of an ssh-keygen key file's public half, without its line end.
std::string publicKeyText(const std::string& keyPath);
// Its SHA256 fingerprint as ssh-keygen prints it.
std::string fingerprintOf(const std::string& keyPath);

// A machine's connection, as the tunnel client makes it: our SSH client, a machine key, the
// daemon's host key pinned.
class MachinePeer {
 public:
  MachinePeer();
  ~MachinePeer();

  // Connects as `user` with `key`; the connection, or the handshake's error text.
  std::variant<std::shared_ptr<ssh::Connection>, std::string> connect(const Daemon& daemon, const ssh::SignerPtr& key,
                                                                      const std::string& user);
  // Runs `task` on the peer's io_context and waits for its result.
  template <typename T>
  T run(asio::awaitable<T> task) {
    return asio::co_spawn(io_, std::move(task), asio::use_future).get();
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

// The connection of a MachinePeer::connect that must succeed; null (with the test failed and the
// handshake's error shown) when it did not.
std::shared_ptr<ssh::Connection> connected(const std::variant<std::shared_ptr<ssh::Connection>, std::string>& result);

// A fresh Ed25519 key and its authorized-key line with `comment`.
std::pair<ssh::SignerPtr, std::string> machineKey(const std::string& comment);

}  // namespace talvex::testing
