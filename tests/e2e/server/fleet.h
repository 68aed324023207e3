// The rest of a real fleet around the daemon of the end-to-end tests: an OpenSSH sshd as a
// machine's tunnel target, `talvex client` running from an `add-client` seed, and an admin's
// OpenSSH configuration that reaches machines with ProxyJump through the daemon (for ssh, scp,
// sftp and rsync alike). Everything listens on 127.0.0.1 and lives in temporary directories.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "e2e/server/daemon.h"
#include "support/child_process.h"
#include "support/process.h"

namespace talvex::testing {

// sshd on a free port, admitting `authorizedKeys` for the user running the tests.
class TargetSshd {
 public:
  explicit TargetSshd(const std::string& authorizedKeys);
  ~TargetSshd();
  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string hostKeyText() const;
  std::string log() const;

 private:
  TempDir dir_;
  int port_;
  std::unique_ptr<ChildProcess> process_;
};

// `talvex add-client NAME` against the daemon's data directory: the seed it prints.
std::string addClientSeed(const Daemon& daemon, const std::string& name);

// `talvex client -seed SEED -target TARGET` in the background, its log readable as it grows.
class TunnelClient {
 public:
  TunnelClient(const std::string& seed, const std::string& target,
               const std::map<std::string, std::string>& env = {});
  ~TunnelClient();
  std::string log() const;
  bool waitForLog(const std::string& text, int count = 1) const;
  // Ends the client (SIGTERM).
  void stop();

 private:
  TempDir dir_;
  std::unique_ptr<ChildProcess> process_;
};

// An admin's ssh configuration: the daemon as host "talvex-jump" (user talvex) and every other
// host name reached through it with ProxyJump, as the current user, the admin's key for both.
// `targetHostKey` is trusted for the machine names in `machines`.
class AdminSsh {
 public:
  AdminSsh(const Daemon& daemon, const std::string& key, const std::string& targetHostKey,
           const std::vector<std::string>& machines);
  const std::string& configFile() const { return config_; }
  // `ssh -F config ARGS...` with `input` on standard input, under a time limit.
  ProcessResult ssh(const std::vector<std::string>& args, const std::string& input = "") const;
  // Any OpenSSH tool (scp, sftp) with -F config first, or rsync with -e "ssh -F config".
  ProcessResult tool(const std::string& program, const std::vector<std::string>& args,
                     const std::string& input = "") const;

 private:
  TempDir dir_;
  std::string config_;
};

// The login name of the user running the tests.
std::string currentUser();

}  // namespace talvex::testing
