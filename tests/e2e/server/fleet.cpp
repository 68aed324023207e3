// The fleet around the daemon in the end-to-end tests: target sshd, tunnel client, admin ssh.
#include "e2e/server/fleet.h"

#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "base/strings.h"
#include "support/openssh.h"

namespace talvex::testing {

// Looks up the effective user ID, not the login name from the environment, and throws when the
// user database has no entry; AdminSsh logs in to machines under this name and the journey test
// expects it back from `id -un`.
std::string currentUser() {
  const passwd* entry = ::getpwuid(::geteuid());
  if (entry == nullptr) throw std::runtime_error("no user database entry for the test user");
  return entry->pw_name;
}

// The port is chosen before the config is written because it goes into ListenAddress. StrictModes
// no makes sshd accept key and config files in a temporary directory whatever their permissions.
// PidFile none keeps sshd from writing a PID file. MaxStartups 100 raises sshd's limit on
// connections still waiting to authenticate. -D keeps sshd in the foreground as the child, and -e
// sends its log to stderr, which lands in sshd.log.
TargetSshd::TargetSshd(const std::string& authorizedKeys) : port_(freeTcpPort()) {
  ensurePrivsepDirectory();
  generateKeyFile(dir_.file("host_key"), "ed25519");
  writeWholeFile(dir_.file("authorized_keys"), authorizedKeys);
  writeWholeFile(dir_.file("sshd_config"),
                 "ListenAddress 127.0.0.1:" + std::to_string(port_) + "\nHostKey " + dir_.file("host_key") +
                     "\nAuthorizedKeysFile " + dir_.file("authorized_keys") +
                     "\nStrictModes no\nUsePAM no\nPermitRootLogin prohibit-password\nPasswordAuthentication no\n"
                     "KbdInteractiveAuthentication no\nPidFile none\nSubsystem sftp internal-sftp\n"
                     "MaxStartups 100\nLogLevel VERBOSE\n");
  process_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{"/usr/sbin/sshd", "-D", "-e", "-f", dir_.file("sshd_config")},
      ChildOptions{.setEnv = {}, .stdinFd = -1, .stdoutFd = -1, .stderrPath = dir_.file("sshd.log")});
  // The constructor only returns once sshd accepts connections on the port; otherwise it throws
  // with sshd's log attached.
  if (!waitUntilListening(port_)) throw std::runtime_error("sshd did not listen: " + log());
}

TargetSshd::~TargetSshd() = default;

std::string TargetSshd::hostKeyText() const { return base::trimSpace(readWholeFile(dir_.file("host_key.pub"))); }

std::string TargetSshd::log() const { return readWholeFile(dir_.file("sshd.log")); }

// Takes the seed from between the quotes after "talvex enroll '" in add-client's output; for
// example, output holding `talvex enroll 'abc'` yields abc.
std::string addClientSeed(const Daemon& daemon, const std::string& name) {
  auto added = runProcess({talvexBinary(), "add-client", "-data", daemon.data().path(), "-server", daemon.address(), name});
  if (added.status != 0) throw std::runtime_error("add-client failed: " + added.err);
  const std::string marker = "talvex enroll '";
  size_t start = added.out.find(marker);
  if (start == std::string::npos) throw std::runtime_error("no seed in: " + added.out);
  start += marker.size();
  size_t end = added.out.find('\'', start);
  return added.out.substr(start, end - start);
}

// TMPDIR is always replaced, even when `env` sets it, so the client's temporary files go into this
// object's directory. The constructor does not wait for the client; callers use waitForLog.
TunnelClient::TunnelClient(const std::string& seed, const std::string& target,
                           const std::map<std::string, std::string>& env) {
  std::map<std::string, std::string> environment = env;
  environment["TMPDIR"] = dir_.path();
  process_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{talvexBinary(), "client", "-seed", seed, "-target", target},
      ChildOptions{.setEnv = environment, .stdinFd = -1, .stdoutFd = -1, .stderrPath = dir_.file("log")});
}

TunnelClient::~TunnelClient() = default;

std::string TunnelClient::log() const { return readWholeFile(dir_.file("log")); }

// Rereads the whole log every 100 ms, 600 times, so it gives up after about a minute. `count`
// counts occurrences, so a count of 2 waits for the second time a line appears, such as a
// reconnect.
bool TunnelClient::waitForLog(const std::string& text, int count) const {
  for (int i = 0; i < 600; ++i) {
    if (occurrences(log(), text) >= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// Does nothing when no process was started.
void TunnelClient::stop() {
  if (process_) process_->stop();
}

AdminSsh::AdminSsh(const Daemon& daemon, const std::string& key, const std::string& targetHostKey,
                   const std::vector<std::string>& machines) {
  // OpenSSH records hosts on a port other than 22 as "[host]:port", so the daemon's key is filed
  // under that form. Each machine name maps to the target sshd's key because ProxyJump ends at
  // that sshd under the machine's name.
  std::string knownHosts = "[127.0.0.1]:" + std::to_string(daemon.port()) + " " + daemon.hostKeyText() + "\n";
  for (const auto& machine : machines) knownHosts += machine + " " + targetHostKey + "\n";
  writeWholeFile(dir_.file("known_hosts"), knownHosts);
  const std::string common = "  IdentityFile " + key + "\n  IdentitiesOnly yes\n  IdentityAgent none\n"
                             "  BatchMode yes\n  StrictHostKeyChecking yes\n  UserKnownHostsFile " +
                             dir_.file("known_hosts") + "\n  ConnectTimeout 30\n";
  config_ = dir_.file("ssh_config");
  // "Host * !talvex-jump" leaves the jump host itself out of ProxyJump, so it is reached directly
  // and not through itself. The common options are repeated in both blocks because each host
  // matches only one of them.
  writeWholeFile(config_, "Host talvex-jump\n  HostName 127.0.0.1\n  Port " + std::to_string(daemon.port()) +
                              "\n  User talvex\n" + common + "Host * !talvex-jump\n  ProxyJump talvex-jump\n  User " +
                              currentUser() + "\n" + common);
}

ProcessResult AdminSsh::ssh(const std::vector<std::string>& args, const std::string& input) const {
  // `timeout` ends an ssh that hangs after 300 seconds.
  std::vector<std::string> argv = {"timeout", "300", "ssh", "-F", config_};
  argv.insert(argv.end(), args.begin(), args.end());
  return runProcess(argv, {.input = input});
}

ProcessResult AdminSsh::tool(const std::string& program, const std::vector<std::string>& args,
                             const std::string& input) const {
  std::vector<std::string> argv = {"timeout", "300", program};
  // rsync has no -F option, so the config reaches it through its remote-shell command. The other
  // tools take -F before their own arguments.
  if (program == "rsync") {
    argv.insert(argv.end(), {"-e", "ssh -F " + config_});
  } else {
    argv.insert(argv.end(), {"-F", config_});
  }
  argv.insert(argv.end(), args.begin(), args.end());
  return runProcess(argv, {.input = input});
}

}  // namespace talvex::testing
