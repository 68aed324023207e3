// The shared machinery of the daemon's end-to-end tests.
#include "e2e/server/daemon.h"

#include <gtest/gtest.h>

#include "base/strings.h"
#include "keys/generate.h"
#include "ssh/io/config.h"
#include "ssh/io/handshake.h"
#include "ssh/io/socket_stream.h"
#include "ssh/keys/authorized_key.h"
#include "ssh/keys/private_key.h"
#include "support/openssh.h"

namespace talvex::testing {

// Picking the port at construction lets address() and knownHostsFile() work before start().
Daemon::Daemon() : port_(freeTcpPort()) {}

Daemon::~Daemon() = default;

bool Daemon::start(const std::map<std::string, std::string>& env) {
  // Only a declared public key is remembered. hostKeyText() then prefers it over host_key.pub, so
  // ssh pins the key given through the environment.
  if (auto declared = env.find("TALVEX_HOST_PUBKEY"); declared != env.end()) declaredHostKey_ = declared->second;
  process_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{talvexBinary(), "server", "-data", data_.path(), "-listen", address()},
      ChildOptions{.setEnv = env, .stderrPath = scratch_.file("log")});
  // The log says when it listens; probing the port instead would itself be a failed handshake. A
  // restarted daemon appends to the log of the one before.
  return waitForLog("talvex server listening on ", ++starts_);
}

void Daemon::stop() {
  // After stop, process_ is empty and start() may run again; the next start waits for one more
  // "listening" line than before.
  if (process_) process_->stop();
  process_.reset();
}

std::string Daemon::log() const { return readWholeFile(scratch_.file("log")); }

bool Daemon::waitForLog(const std::string& text, int count) const {
  // This uses the same polling as the client tests: up to 600 rereads of the whole log, 100 ms
  // apart.
  for (int i = 0; i < 600; ++i) {
    if (occurrences(log(), text) >= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

std::string Daemon::hostKeyText() const {
  if (!declaredHostKey_.empty()) return declaredHostKey_;
  return base::trimSpace(readWholeFile(data_.file("host_key.pub")));
}

std::string Daemon::knownHostsFile() const {
  const std::string path = scratch_.file("known_hosts");
  // The file is rewritten on every call, in the "[host]:port" form OpenSSH uses for non-default
  // ports, so StrictHostKeyChecking compares the daemon's key against this one line.
  writeWholeFile(path, "[127.0.0.1]:" + std::to_string(port_) + " " + hostKeyText() + "\n");
  return path;
}

int occurrences(const std::string& haystack, const std::string& text) {
  int count = 0;
  for (size_t at = haystack.find(text); at != std::string::npos; at = haystack.find(text, at + text.size())) ++count;
  return count;
}

ProcessResult runSsh(const Daemon& daemon, const std::string& key, const std::string& user, const std::string& command) {
  // The command travels as one argument, so "ls extra words" reaches the daemon as a single
  // string.
  return runSshWith(daemon, key, user, {}, {command});
}

ProcessResult runSshWith(const Daemon& daemon, const std::string& key, const std::string& user,
                         const std::vector<std::string>& options, const std::vector<std::string>& command) {
  // timeout bounds a hung ssh at 60 s. -F /dev/null ignores user configuration, and -v prints the
  // "Authenticated to" line the tests look for. BatchMode rules out prompts, and IdentitiesOnly
  // with IdentityAgent=none offers only the -i key.
  std::vector<std::string> argv = {"timeout", "60", "ssh", "-F", "/dev/null", "-v", "-o", "BatchMode=yes", "-o",
                                   "StrictHostKeyChecking=yes", "-o", "UserKnownHostsFile=" + daemon.knownHostsFile(),
                                   "-o", "IdentitiesOnly=yes", "-o", "IdentityAgent=none", "-o", "ConnectTimeout=30",
                                   "-i", key, "-p", std::to_string(daemon.port())};
  // Options go before the destination, and everything after the destination is the remote command.
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back(user + "@127.0.0.1");
  argv.insert(argv.end(), command.begin(), command.end());
  return runProcess(argv);
}

std::string publicKeyText(const std::string& keyPath) {
  // Trimming drops the trailing newline, which callers add back when they write key lines.
  return base::trimSpace(readWholeFile(keyPath + ".pub"));
}

std::string fingerprintOf(const std::string& keyPath) {
  auto listed = runProcess({"ssh-keygen", "-l", "-E", "sha256", "-f", keyPath});
  EXPECT_EQ(listed.status, 0) << listed.err;
  auto parts = base::split(listed.out, " ");
  // ssh-keygen -l prints "bits SHA256:... comment (type)", so the second space-separated field is
  // the fingerprint. Shorter output gives "".
  return parts.size() > 1 ? parts[1] : "";
}

// The work guard keeps io_.run() from returning while nothing is queued, so the thread stays alive
// for later work.
MachinePeer::MachinePeer() : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}

MachinePeer::~MachinePeer() {
  // Releasing the guard and stopping io_ makes run() return, which lets join finish.
  work_.reset();
  io_.stop();
  thread_.join();
}

std::variant<std::shared_ptr<ssh::Connection>, std::string> MachinePeer::connect(const Daemon& daemon,
                                                                                  const ssh::SignerPtr& key,
                                                                                  const std::string& user) {
  auto pinned = ssh::parseAuthorizedKey(daemon.hostKeyText());
  // A host key text that does not parse ends the attempt with a message and no connection.
  if (!pinned) return "bad host key text: " + pinned.error().message();
  ssh::ClientConfig config;
  config.version = "SSH-2.0-talvex-client";
  config.user = user;
  config.signers = ssh::fixedSigners({key});
  config.hostKey = [host = pinned->key](const ssh::PublicKey& offered) -> base::Result<void> {
    // The host key check accepts only the pinned key; any other offered key fails the handshake.
    if (ssh::sameKey(offered, *host)) return {};
    return base::fail("host key is not the pinned one");
  };
  auto connected = run([](asio::io_context& io, std::string address,
                          ssh::ClientConfig config) -> asio::awaitable<base::Result<std::shared_ptr<ssh::Connection>>> {
    auto stream = co_await ssh::dialTcp(io.get_executor(), address);
    // A failed dial returns its error before any handshake starts.
    if (!stream) co_return std::unexpected(stream.error());
    co_return co_await ssh::clientHandshake(std::move(*stream), std::move(config));
  }(io_, daemon.address(), std::move(config)));
  // Errors come back as message strings, which connected() turns into test failures.
  if (!connected) return connected.error().message();
  return *connected;
}

std::shared_ptr<ssh::Connection> connected(const std::variant<std::shared_ptr<ssh::Connection>, std::string>& result) {
  // A message records a nonfatal failure and yields nullptr, which callers then check with
  // ASSERT_TRUE.
  if (auto* error = std::get_if<std::string>(&result)) ADD_FAILURE() << "handshake failed: " << *error;
  auto* conn = std::get_if<std::shared_ptr<ssh::Connection>>(&result);
  return conn ? *conn : nullptr;
}

std::pair<ssh::SignerPtr, std::string> machineKey(const std::string& comment) {
  auto pair = keys::Generate(comment);
  EXPECT_TRUE(pair.has_value());
  auto signer = ssh::parsePrivateKey(pair->privatePem);
  EXPECT_TRUE(signer.has_value());
  // The pair is the signer for the client side and the trimmed public line, in the form the
  // authorized_admins and authorized_clients files take.
  return {*signer, base::trimSpace(pair->publicLine)};
}

}  // namespace talvex::testing
