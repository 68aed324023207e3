// The whole path an admin's agent takes: our SSH client, offered the identities of a real
// ssh-agent, logs in to OpenSSH's sshd (`sshd -i` on a socket pair) and has the agent make the
// authentication signature — the connection signs through signWithSigner, which awaits the agent.
// The agent holds keys of every type and sshd authorises one of them at a time, so the client also
// walks past the agent's keys the server does not know. sshd's log must show it accepted exactly
// the authorised key, with the algorithm the client should choose for it.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include "ssh/agent/agent_client.h"
#include "ssh/agent/agent_signer.h"
#include "ssh/agent/unix_socket_stream.h"
#include "ssh/io/config.h"
#include "ssh/io/connection.h"
#include "ssh/io/handshake.h"
#include "ssh/keys/authorized_key.h"
#include "support/child_process.h"
#include "support/openssh.h"
#include "support/process.h"

// GCC 12 misreads Asio's coroutine-frame allocation (see src/ssh/agent/agent_client.cpp).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace talvex::testing {
namespace {

using namespace talvex::ssh;

// Runs the context until `task` is done; a connection may keep work of its own pending after that.
template <typename T>
T runOn(asio::io_context& io, asio::awaitable<T> task) {
  auto future = asio::co_spawn(io, std::move(task), asio::use_future);
  io.restart();
  while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io.run_one();
  return future.get();
}

bool canConnect(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  path.copy(address.sun_path, sizeof address.sun_path - 1);
  bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

PublicKeyPtr publicKeyFile(const std::string& path) {
  auto line = parseAuthorizedKey(readWholeFile(path));
  if (!line) throw std::runtime_error(line.error().message());
  return line->key;
}

class AgentLoginToSshd : public ::testing::Test {
 protected:
  void SetUp() override {
    ensurePrivsepDirectory();
    generateKeyFile(dir_.file("host"), "ed25519");
    hostKey_ = publicKeyFile(dir_.file("host.pub"));

    const std::string socket = dir_.file("agent.sock");
    agentProcess_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"ssh-agent", "-D", "-a", socket},
        ChildOptions{.setEnv = {}, .stdinFd = -1, .stdoutFd = -1, .stderrPath = dir_.file("agent.log")});
    for (int attempt = 0; attempt < 400 && !canConnect(socket); ++attempt) ::usleep(25000);
    ASSERT_TRUE(canConnect(socket)) << readWholeFile(dir_.file("agent.log"));
    for (auto [name, type, bits] :
         {std::tuple{"ed25519", "ed25519", 0}, std::tuple{"rsa", "rsa", 2048}, std::tuple{"ecdsa256", "ecdsa", 256},
          std::tuple{"ecdsa384", "ecdsa", 384}, std::tuple{"ecdsa521", "ecdsa", 521}}) {
      generateKeyFile(dir_.file(name), type, bits);
      auto added = runProcess({"ssh-add", dir_.file(name)}, {.setEnv = {{"SSH_AUTH_SOCK", socket}}});
      ASSERT_EQ(added.status, 0) << added.err;
    }
    auto stream = runOn(io_, connectUnixSocket(io_.get_executor(), socket));
    ASSERT_TRUE(stream) << stream.error().message();
    agent_ = std::make_shared<AgentClient>(std::move(*stream));
  }

  // `sshd -i` on one end of a socket pair, authorising only `authorizedKey`; the other end as our
  // Stream.
  std::unique_ptr<Stream> inetd(const std::string& authorizedKey) {
    writeWholeFile(dir_.file("authorized_keys"), readWholeFile(dir_.file(authorizedKey) + ".pub"));
    std::string config = "HostKey " + dir_.file("host") + "\nAuthorizedKeysFile " + dir_.file("authorized_keys") +
                         "\nStrictModes no\nUsePAM no\nPermitRootLogin yes\nPasswordAuthentication no\n"
                         "KbdInteractiveAuthentication no\nPidFile none\nLogLevel DEBUG1\n";
    writeWholeFile(dir_.file("sshd_config"), config);
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
    ::unlink(dir_.file("sshd.log").c_str());
    sshd_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/sbin/sshd", "-i", "-f", dir_.file("sshd_config"), "-E", dir_.file("sshd.log")},
        ChildOptions{.setEnv = {}, .stdinFd = fds[1], .stdoutFd = fds[1], .stderrPath = dir_.file("sshd.stderr")});
    ::close(fds[1]);
    asio::local::stream_protocol::socket socket(io_, asio::local::stream_protocol(), fds[0]);
    return std::make_unique<UnixSocketStream>(std::move(socket), "sshd -i");
  }

  ClientConfig clientConfig() {
    ClientConfig config;
    config.user = "root";
    config.signers = [agent = agent_]() { return agentSigners(agent); };
    config.hostKey = [key = hostKey_](const PublicKey& offered) -> base::Result<void> {
      if (sameKey(offered, *key)) return {};
      return base::fail("not the test's host key");
    };
    return config;
  }

  TempDir dir_;
  asio::io_context io_;
  PublicKeyPtr hostKey_;
  std::unique_ptr<ChildProcess> agentProcess_;
  std::shared_ptr<AgentClient> agent_;
  std::unique_ptr<ChildProcess> sshd_;
};

TEST_F(AgentLoginToSshd, AgentSignsTheLoginForEveryKeyType) {
  struct Case {
    std::string key;
    std::string algorithm;  // as sshd logs it
  };
  const Case cases[] = {
      {"ed25519", "ssh-ed25519"},          {"rsa", "rsa-sha2-512"},
      {"ecdsa256", "ecdsa-sha2-nistp256"}, {"ecdsa384", "ecdsa-sha2-nistp384"},
      {"ecdsa521", "ecdsa-sha2-nistp521"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + " " + c.algorithm);
    auto connection = runOn(io_, clientHandshake(inetd(c.key), clientConfig()));
    const std::string log = readWholeFile(dir_.file("sshd.log"));
    ASSERT_TRUE(connection) << connection.error().message() << "\n" << log;
    EXPECT_EQ((*connection)->info().authMethod, "publickey");
    const std::string fingerprint = fingerprintSha256(*publicKeyFile(dir_.file(c.key) + ".pub"));
    EXPECT_NE(log.find("Accepted publickey for root"), std::string::npos) << log;
    EXPECT_NE(log.find(fingerprint), std::string::npos) << log;
    EXPECT_NE(log.find("pkalg " + c.algorithm + " "), std::string::npos) << log;
    (*connection)->close();
    runOn(io_, [&]() -> asio::awaitable<void> { co_await (*connection)->wait(); }());
    sshd_->wait();
  }
}

}  // namespace
}  // namespace talvex::testing
