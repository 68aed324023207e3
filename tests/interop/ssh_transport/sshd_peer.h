// A real sshd for our client to talk to: `sshd -i` (inetd mode) with its own temporary
// configuration and one host key, speaking SSH over a socket pair, logging at DEBUG3 to a file.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "interop/ssh_transport/socket_peer.h"
#include "support/process.h"

namespace talvex::testing {

class SshdPeer {
 public:
  // `hostKeyPath`: the private key file; `options`: extra "-o Name=value" settings, e.g.
  // "KexAlgorithms=curve25519-sha256"; `configLines`: extra lines for the configuration file.
  SshdPeer(const std::string& hostKeyPath, const std::vector<std::string>& options,
           const std::vector<std::string>& configLines = {});

  int fd() const { return child_->fd(); }
  const TempDir& directory() const { return directory_; }
  // sshd's log so far.
  std::string log() const;
  // Closes our end and waits for sshd to exit.
  int finish() { return child_->finish(); }

 private:
  TempDir directory_;
  std::unique_ptr<SocketChild> child_;
};

}  // namespace talvex::testing
