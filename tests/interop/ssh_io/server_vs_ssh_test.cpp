// Our server driven by OpenSSH's ssh: public-key authentication with every key kind (RSA with each
// SHA-2 signature forced), through a real ssh-agent, and by password through SSH_ASKPASS; exec
// sessions with exit status and stderr; a direct-tcpip channel carrying 256 MiB each way while ssh
// rekeys every 16 MiB; and many forwarded channels open at once on one connection.
#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <filesystem>
#include <future>

#include "interop/ssh_io/harness.h"
#include "ssh/io/socket_stream.h"
#include "ssh/keys/authorized_key.h"
#include "support/child_process.h"
#include "support/openssh.h"
#include "support/process.h"

namespace talvex::testing {
namespace {

using namespace talvex::ssh;

// Reads "<path>.pub" as an authorized_keys line; a parse failure throws, since ASSERT_* cannot be
// used in a function that returns a value.
PublicKeyPtr publicHalf(const std::string& privatePath) {
  auto line = parseAuthorizedKey(readWholeFile(privatePath + ".pub"));
  if (!line) throw std::runtime_error(line.error().message());
  return line->key;
}

// Wraps the word in single quotes and turns each embedded quote into '\'' (close, escaped quote,
// reopen). For example, it's becomes 'it'\''s'.
std::string shellQuote(const std::string& word) {
  std::string out = "'";
  for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

class OurServerWithSsh : public ::testing::Test {
 protected:
  // The server's known_hosts line is written before any ssh runs, so StrictHostKeyChecking=yes
  // accepts our host key and no other.
  void SetUp() override { writeWholeFile(knownHosts_, server.knownHostsLine() + "\n"); }

  // ssh to our server as "tester", trusting only our host key, never prompting unless `options`
  // say otherwise (ssh keeps the first value it is given for an option, so they come first).
  std::vector<std::string> sshCommand(const std::vector<std::string>& options, const std::string& command = "") {
    std::vector<std::string> argv = {"ssh"};
    argv.insert(argv.end(), options.begin(), options.end());
    const std::vector<std::string> defaults = {"-F", "/dev/null", "-p", std::to_string(server.port()),
                                               "-o", "UserKnownHostsFile=" + knownHosts_,
                                               "-o", "GlobalKnownHostsFile=/dev/null",
                                               "-o", "StrictHostKeyChecking=yes",
                                               "-o", "BatchMode=yes",
                                               "-o", "LogLevel=ERROR",
                                               "-o", "ConnectTimeout=30"};
    argv.insert(argv.end(), defaults.begin(), defaults.end());
    argv.push_back("tester@127.0.0.1");
    // No command is appended for -W or -N runs, which carry forwarded data instead of an exec.
    if (!command.empty()) argv.push_back(command);
    return argv;
  }

  std::vector<std::string> withKey(const std::string& keyPath, std::vector<std::string> options = {}) {
    // IdentitiesOnly=yes keeps ssh from also offering an agent's keys or its default keys, so only
    // `keyPath` is tried.
    options.insert(options.begin(), {"-i", keyPath, "-o", "IdentitiesOnly=yes"});
    return options;
  }

  ProcessResult ssh(const std::vector<std::string>& options, const std::string& command,
                    std::map<std::string, std::string> env = {}) {
    ProcessOptions process;
    // Agent and askpass settings are stripped from the inherited environment; a test that needs
    // them passes them back through `env`.
    process.unsetEnv = {"SSH_AUTH_SOCK", "SSH_ASKPASS", "SSH_ASKPASS_REQUIRE", "DISPLAY"};
    process.setEnv = std::move(env);
    return runProcess(sshCommand(options, command), process);
  }

  std::string userKey(const std::string& name, const std::string& type = "ed25519", int bits = 0) {
    std::string path = dir_.file(name);
    generateKeyFile(path, type, bits);
    return path;
  }

  // The fixture members are destroyed in reverse order. TestServer goes first and shuts `io` down,
  // so no connection task outlives the echo server or the temporary directory.
  IoRunner io;
  TempDir dir_;
  std::string knownHosts_ = dir_.file("known_hosts");
  EchoServer echo{io};
  TestServer server{io};
};

TEST_F(OurServerWithSsh, PublicKeyAuthenticationWithEveryKeyKind) {
  struct Case {
    const char* name;
    const char* type;
    int bits;
    std::vector<std::string> options;
  };
  const std::vector<Case> cases = {
      {"ed25519", "ed25519", 0, {}},
      {"rsa-sha2-256", "rsa", 2048, {"-o", "PubkeyAcceptedAlgorithms=rsa-sha2-256"}},
      {"rsa-sha2-512", "rsa", 2048, {"-o", "PubkeyAcceptedAlgorithms=rsa-sha2-512"}},
      {"ecdsa-p256", "ecdsa", 256, {}},
      {"ecdsa-p384", "ecdsa", 384, {}},
      {"ecdsa-p521", "ecdsa", 521, {}},
  };
  std::vector<std::string> fingerprints;
  for (const auto& c : cases) {
    // Allowed keys accumulate over the cases, but IdentitiesOnly offers only this case's key.
    std::string key = userKey(c.name, c.type, c.bits);
    server.allowKey(*publicHalf(key));
    fingerprints.push_back(fingerprintSha256(*publicHalf(key)));
    auto result = ssh(withKey(key, c.options), std::string("hello ") + c.name);
    EXPECT_EQ(result.status, 0) << c.name << ": " << result.err;
    // The standard handler answers an unknown exec command with "exec: <command>\n" and status 0.
    EXPECT_EQ(result.out, std::string("exec: hello ") + c.name + "\n") << c.name;
  }
  auto records = server.waitForRecords(cases.size());
  ASSERT_EQ(records.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(records[i].info.user, "tester");
    EXPECT_EQ(records[i].info.authMethod, "publickey");
    // The permissions are those granted for the key that signed.
    EXPECT_EQ(records[i].info.permissions.at("key"), fingerprints[i]) << cases[i].name;
  }
}

TEST_F(OurServerWithSsh, ExitStatusAndStderrReachTheClient) {
  std::string key = userKey("id");
  server.allowKey(*publicHalf(key));
  // With the standard handler, "exit 7" ends the session with status 7, which ssh returns as its
  // own exit code.
  auto failed = ssh(withKey(key), "exit 7");
  EXPECT_EQ(failed.status, 7) << failed.err;
  // "stderr TEXT" writes the text "to stderr" to stderr without a newline and nothing to stdout.
  auto stderrOnly = ssh(withKey(key), "stderr to stderr");
  EXPECT_EQ(stderrOnly.status, 0);
  EXPECT_EQ(stderrOnly.out, "");
  EXPECT_EQ(stderrOnly.err, "to stderr");
}

TEST_F(OurServerWithSsh, AuthenticatesThroughAnSshAgent) {
  std::string refused = userKey("refused");
  std::string accepted = userKey("accepted", "rsa", 2048);
  server.allowKey(*publicHalf(accepted));
  std::string socket = dir_.file("agent.sock");
  // ssh-agent -D stays in the foreground as a child. The socket is then polled for up to 200 × 20
  // ms = 4 s.
  ChildProcess agent({"ssh-agent", "-D", "-a", socket},
                     {.setEnv = {}, .stdinFd = -1, .stdoutFd = -1, .stderrPath = dir_.file("agent.log")});
  for (int i = 0; i < 200 && !std::filesystem::exists(socket); ++i) usleep(20000);
  ASSERT_TRUE(std::filesystem::exists(socket));
  for (const auto& key : {refused, accepted}) {
    ProcessOptions add;
    add.setEnv = {{"SSH_AUTH_SOCK", socket}};
    // Both keys are loaded through the agent socket; the refused ed25519 key is never passed to
    // allowKey.
    auto added = runProcess({"ssh-add", key}, add);
    ASSERT_EQ(added.status, 0) << added.err;
  }
  // The agent offers the refused key first; the RSA key then signs with SHA-2 inside the agent.
  auto result = ssh({"-o", "IdentityAgent=" + socket}, "through agent", {{"SSH_AUTH_SOCK", socket}});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "exec: through agent\n");
  auto records = server.waitForRecords(1);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].info.permissions.at("key"), fingerprintSha256(*publicHalf(accepted)));
}

TEST_F(OurServerWithSsh, PasswordAuthenticationThroughAskpass) {
  server.allowPassword("tester", "correct horse");
  struct Case {
    const char* password;
    int status;
  };
  // The wrong password gets one prompt under NumberOfPasswordPrompts=1, after which ssh gives up
  // with status 255.
  for (Case c : {Case{"correct horse", 0}, Case{"wrong horse", 255}}) {
    std::string script = dir_.file("askpass");
    // The askpass script prints the password; it is rewritten before each run, with mode 0700 so
    // ssh can execute it.
    writeWholeFile(script, std::string("#!/bin/sh\necho '") + c.password + "'\n", 0700);
    // BatchMode=no comes before the default BatchMode=yes, so it wins. SSH_ASKPASS_REQUIRE=force
    // makes ssh use the script.
    auto result = ssh({"-o", "BatchMode=no", "-o", "PubkeyAuthentication=no", "-o", "PreferredAuthentications=password",
                       "-o", "NumberOfPasswordPrompts=1"},
                      "by password", {{"SSH_ASKPASS", script}, {"SSH_ASKPASS_REQUIRE", "force"}});
    EXPECT_EQ(result.status, c.status) << c.password << ": " << result.err;
    if (c.status == 0) {
      EXPECT_EQ(result.out, "exec: by password\n");
    }
  }
  // Only the successful login produces a connection record; the failed one is checked below among
  // the handshake errors.
  auto records = server.waitForRecords(1);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].info.authMethod, "password");
  EXPECT_EQ(records[0].info.permissions.at("password"), "yes");
  // The failed login is reported with the callback's rejection, for the log.
  auto errors = server.waitForHandshakeErrors(1);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("bad password for tester"), std::string::npos) << errors[0];
  EXPECT_EQ(errors[0].rfind("[ssh: no auth passed yet", 0), 0u) << errors[0];
}

TEST_F(OurServerWithSsh, DirectTcpipCarries256MiBEachWayAcrossRekeys) {
  std::string key = userKey("id");
  server.allowKey(*publicHalf(key));
  // A reproducible pseudo-random stream: AES-CTR over zeros with a fixed key.
  const std::string generate =
      "head -c 268435456 /dev/zero | openssl enc -aes-128-ctr -K 000102030405060708090a0b0c0d0e0f "
      "-iv 00000000000000000000000000000000";
  std::string ssh;
  // Every word is single-quoted so bash passes the argv through unchanged. -W joins ssh's stdin
  // and stdout to a direct-tcpip channel to the echo server.
  for (const auto& word : sshCommand(withKey(key, {"-o", "RekeyLimit=16M", "-W", "127.0.0.1:" + std::to_string(echo.port())}))) {
    ssh += shellQuote(word) + " ";
  }
  ProcessOptions process;
  process.unsetEnv = {"SSH_AUTH_SOCK"};
  auto expected = runProcess({"bash", "-c", "set -o pipefail; " + generate + " | sha256sum"}, process);
  // The same stream goes out through ssh to the echo server and comes back to be hashed. With
  // pipefail, a failure anywhere in the pipe makes the status nonzero.
  auto echoed = runProcess({"bash", "-c", "set -o pipefail; " + generate + " | " + ssh + " | sha256sum"}, process);
  ASSERT_EQ(expected.status, 0) << expected.err;
  ASSERT_EQ(echoed.status, 0) << echoed.err;
  EXPECT_EQ(echoed.out, expected.out);
  auto records = server.waitForRecords(1);
  ASSERT_EQ(records.size(), 1u);
  // 512 MiB crossed the connection: ssh's limit forces at least a key exchange per 16 MiB one way.
  EXPECT_GE(records[0].keyExchanges, 12u);
  EXPECT_EQ(records[0].channels, 1);
}

// One client of the forwarded port: sends its own bytes and reads them back, keeping the
// connection (and so the channel) open for the test to close.
struct ForwardClient {
  bool ok = false;
  std::shared_ptr<asio::ip::tcp::socket> socket;
};

// Connects to the forwarded port, sends 256 KiB, reads the same amount back and compares. A
// connect failure returns early with ok still false.
asio::awaitable<ForwardClient> forwardClient(int port, int seed) {
  using namespace asio::experimental::awaitable_operators;
  auto executor = co_await asio::this_coro::executor;
  ForwardClient client;
  client.socket = std::make_shared<asio::ip::tcp::socket>(executor);
  auto [ec] = co_await client.socket->async_connect({asio::ip::make_address("127.0.0.1"), uint16_t(port)}, kAsTuple);
  if (ec) co_return client;
  Bytes sent(256 * 1024);
  // The i/251 term keeps the pattern from repeating every 256 bytes, and the seed makes each
  // client's bytes differ. For example, with seed 1, i = 0 gives 7 and i = 251 gives 7789 mod 256
  // = 109.
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = uint8_t(i * 31 + seed * 7 + i / 251);
  Bytes received(sent.size());
  auto write = [&]() -> asio::awaitable<bool> {
    auto [e, n] = co_await asio::async_write(*client.socket, asio::buffer(sent), kAsTuple);
    co_return !e;
  };
  auto read = [&]() -> asio::awaitable<bool> {
    auto [e, n] = co_await asio::async_read(*client.socket, asio::buffer(received), kAsTuple);
    co_return !e;
  };
  // Writing and reading run together and both must finish. Writing all 256 KiB before reading
  // could stall once the echoed bytes fill the socket and channel buffers.
  auto [wrote, readBack] = co_await (write() && read());
  // The socket stays open in the returned struct, so the forwarded channel stays open after the
  // check.
  client.ok = wrote && readBack && received == sent;
  co_return client;
}

TEST_F(OurServerWithSsh, ManyForwardedChannelsAtOnceOnOneConnection) {
  std::string key = userKey("id");
  server.allowKey(*publicHalf(key));
  int localPort = freeTcpPort();
  std::string forward = "127.0.0.1:" + std::to_string(localPort) + ":127.0.0.1:" + std::to_string(echo.port());
  // -N runs no command. ExitOnForwardFailure=yes makes ssh exit if it cannot listen on the local
  // port.
  auto argv = sshCommand(withKey(key, {"-N", "-L", forward, "-o", "ExitOnForwardFailure=yes"}));
  ChildProcess ssh(argv, {.setEnv = {}, .stdinFd = -1, .stdoutFd = -1, .stderrPath = dir_.file("ssh.log")});
  ASSERT_TRUE(waitUntilListening(localPort)) << readWholeFile(dir_.file("ssh.log"));

  constexpr int kClients = 32;
  std::vector<std::future<ForwardClient>> futures;
  for (int i = 0; i < kClients; ++i) {
    // Each client runs on a strand of its own, as the harness requires for coroutines that use
    // awaitable operators.
    futures.push_back(asio::co_spawn(asio::make_strand(io.context()), forwardClient(localPort, i), asio::use_future));
  }
  std::vector<ForwardClient> clients;
  // Every future is awaited before any client is destroyed, so all 32 sockets, and their channels,
  // are open at the same time.
  for (auto& f : futures) clients.push_back(f.get());
  for (int i = 0; i < kClients; ++i) EXPECT_TRUE(clients[size_t(i)].ok) << "client " << i;
  clients.clear();  // closes every forwarded connection
  // Stopping ssh ends the connection, so its handler returns and its record becomes available to
  // waitForRecords.
  ssh.stop();

  auto records = server.waitForRecords(1);
  ASSERT_EQ(records.size(), 1u);
  // Every client held its channel open until all had their bytes back.
  EXPECT_GE(records[0].mostChannelsAtOnce, kClients);
}

}  // namespace
}  // namespace talvex::testing
