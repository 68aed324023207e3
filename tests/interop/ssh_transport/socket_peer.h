// Test helpers for running our transport engine against OpenSSH over real file descriptors: a
// loopback listener on a free port, a child process whose standard input and output are one end of a
// socket pair (how `sshd -i` is run), and a blocking pump that moves bytes between a descriptor and a
// Transport.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "ssh/transport/transport.h"

namespace talvex::testing {

// A TCP listener on 127.0.0.1 with a port the kernel picked.
class LoopbackListener {
 public:
  LoopbackListener();
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  int port() const { return port_; }
  // Waits for one connection; -1 once stop() was called.
  int acceptOne();
  // Wakes a pending acceptOne(), from any thread.
  void stop();

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A child process speaking on a socket pair: its standard input and output are one end, we hold the
// other. Standard error goes to `stderrPath` (appended).
class SocketChild {
 public:
  SocketChild(const std::vector<std::string>& argv, const std::string& stderrPath);
  ~SocketChild();
  SocketChild(const SocketChild&) = delete;
  SocketChild& operator=(const SocketChild&) = delete;

  int fd() const { return fd_; }
  // Closes our end and waits for the child; returns its exit status (-1 when killed by a signal).
  int finish();

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
};

// Moves bytes between a blocking descriptor and a Transport.
class FdPump {
 public:
  FdPump(ssh::Transport& transport, int fd) : transport_(transport), fd_(fd) {}

  // Writes all of the transport's pending output.
  base::Result<void> flush();
  // Flushes, then reads once (blocking) and feeds what came to the transport. The peer closing the
  // connection is an error, and so is a peer silent for a minute.
  base::Result<void> step();
  // Steps until `done()` holds, handing every message for the layers above to `onMessage`.
  base::Result<void> runUntil(const std::function<bool()>& done,
                              const std::function<base::Result<void>(const ssh::IncomingMessage&)>& onMessage);

 private:
  ssh::Transport& transport_;
  int fd_;
};

}  // namespace talvex::testing
