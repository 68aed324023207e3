// Our client against OpenSSH's sshd (mostly `sshd -i` over a socket pair): public-key and password
// authentication, the host-key check accepting and refusing, the banner, exec with stdout, stderr
// and exit status, a pty shell following window changes, direct-tcpip, rekeys sshd forces while
// data flows, and our client running inside a direct-tcpip channel of another of our connections.
#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <sys/socket.h>
#include <unistd.h>

#include "interop/ssh_io/harness.h"
#include "ssh/connection/errors.h"
#include "ssh/connection/session_requests.h"
#include "ssh/io/channel_stream.h"
#include "ssh/io/handshake.h"
#include "ssh/io/socket_stream.h"
#include "ssh/keys/authorized_key.h"
#include "ssh/keys/private_key.h"
#include "support/child_process.h"
#include "support/openssh.h"
#include "support/process.h"

namespace talvex::testing {
namespace {

using namespace talvex::ssh;
using namespace asio::experimental::awaitable_operators;

// Reads the ".pub" file next to the private key path and throws rather than returning a Result, so
// a missing or unparsable file aborts the fixture's SetUp or the test using it.
PublicKeyPtr publicHalf(const std::string& privatePath) {
  auto line = parseAuthorizedKey(readWholeFile(privatePath + ".pub"));
  if (!line) throw std::runtime_error(line.error().message());
  return line->key;
}

// The returned check accepts only a key equal to the captured one; any other key fails with its
// SHA-256 fingerprint and the text "is not the pinned key", which HostKeyCheckDecides searches
// for.
HostKeyCheck pinned(PublicKeyPtr key) {
  return [key](const PublicKey& offered) -> base::Result<void> {
    if (sameKey(offered, *key)) return {};
    return base::failf("host key {} is not the pinned key", fingerprintSha256(offered));
  };
}

// `status` stays empty when no exit-status request arrived; `error` stays empty only when the
// channel opened, exec was accepted and the input was written and half-closed.
struct ExecResult {
  std::string out;
  std::string err;
  std::optional<uint32_t> status;
  std::string error;
};

// Consumes the channel's requests until their stream ends, so it finishes together with the
// channel. It keeps the last exit-status that decodes; an undecodable payload leaves the earlier
// value, and every other request type is ignored.
asio::awaitable<std::optional<uint32_t>> exitStatus(std::shared_ptr<Channel> channel) {
  auto requests = channel->requests();
  std::optional<uint32_t> status;
  while (true) {
    auto request = co_await requests.next();
    if (!request) co_return status;
    if (request->type() == "exit-status") {
      if (auto decoded = ExitStatus::decode(request->payload())) status = decoded->status;
    }
  }
}

asio::awaitable<bool> feed(std::shared_ptr<Channel> channel, std::string input) {
  // With empty input nothing is written, but closeWrite still runs, so commands such as `cat` that
  // read to end of input see EOF and finish.
  if (!input.empty()) {
    auto written = co_await channel->write(asBytes(input));
    if (!written) co_return false;
  }
  auto closed = co_await channel->closeWrite();
  co_return closed.has_value();
}

// Runs `command` in a new session, feeding it `input`, and collects everything it sends back.
asio::awaitable<ExecResult> execute(std::shared_ptr<Connection> connection, std::string command, std::string input = "") {
  ExecResult result;
  auto channel = co_await connection->openChannel("session");
  if (!channel) {
    result.error = channel.error().message();
    co_return result;
  }
  auto started = co_await requestExec(**channel, command);
  // `started` is a Result of the peer's reply: an error and a false reply are both reported as
  // "exec refused".
  if (!started || !*started) {
    result.error = "exec refused";
    co_return result;
  }
  // All four run concurrently and the result waits for all of them. Reading stdout and stderr
  // while input is still being written keeps the echoed output draining, which the 8 MiB `cat` run
  // depends on.
  auto [fed, out, err, status] =
      co_await (feed(*channel, input) && readAll(**channel) && readAllStderr(**channel) && exitStatus(*channel));
  if (out) result.out = *out;
  if (err) result.err = *err;
  result.status = status;
  if (!fed) result.error = "writing input failed";
  co_return result;
}

// Reads until `text` has appeared in what was read (kept in `seen`); false at end of data first.
asio::awaitable<bool> readUntil(Channel& channel, std::string& seen, std::string_view text) {
  std::vector<uint8_t> buffer(4096);
  while (seen.find(text) == std::string::npos) {
    auto n = co_await channel.read(buffer);
    if (!n || *n == 0) co_return false;
    seen.append(reinterpret_cast<const char*>(buffer.data()), *n);
  }
  co_return true;
}

// Each test gets a fresh temporary directory with its own host and user keys. Every sshd started
// through inetd() stays owned by `children_` until the fixture is destroyed.
class OurClientWithSshd : public ::testing::Test {
 protected:
  void SetUp() override {
    // The host key's public half is kept for pinning. The user key's public half becomes the
    // authorized_keys file that configFile points sshd at, and the private half is parsed into the
    // signer the client offers.
    ensurePrivsepDirectory();
    generateKeyFile(hostKeyPath_, "ed25519");
    hostKey_ = publicHalf(hostKeyPath_);
    generateKeyFile(userKeyPath_, "ed25519");
    auto signer = parsePrivateKey(readWholeFile(userKeyPath_));
    ASSERT_TRUE(signer.has_value()) << signer.error().message();
    userSigner_ = *signer;
    writeWholeFile(dir_.file("authorized_keys"), readWholeFile(userKeyPath_ + ".pub"));
  }

  // An sshd configuration: `first` lines win over the defaults below (sshd keeps a setting's first value).
  std::string configFile(const std::vector<std::string>& first) {
    std::string text;
    for (const auto& line : first) text += line + "\n";
    text += "HostKey " + hostKeyPath_ + "\n";
    text += "AuthorizedKeysFile " + dir_.file("authorized_keys") + "\n";
    text +=
        "StrictModes no\nUsePAM no\nPermitRootLogin yes\nPasswordAuthentication no\n"
        "KbdInteractiveAuthentication no\nPidFile none\nAllowTcpForwarding yes\nPermitTTY yes\n"
        "LogLevel VERBOSE\n";
    // The counter gives every sshd started in one test its own config file, so a later
    // configuration never overwrites one that an earlier sshd still uses.
    std::string path = dir_.file("sshd_config_" + std::to_string(++configs_));
    writeWholeFile(path, text);
    return path;
  }

  // `sshd -i` on one end of a socket pair; the other end as our Stream.
  std::unique_ptr<Stream> inetd(const std::vector<std::string>& config = {}) {
    int fds[2];
    // SOCK_CLOEXEC keeps our end, fds[0], out of sshd and other children; if a child held a copy,
    // closing ours would not end the connection for sshd.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
    children_.push_back(std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/sbin/sshd", "-i", "-f", configFile(config), "-E", dir_.file("sshd.log")},
        ChildOptions{.setEnv = {}, .stdinFd = fds[1], .stdoutFd = fds[1], .stderrPath = dir_.file("sshd.stderr")}));
    ::close(fds[1]);
    // The asio socket takes over fds[0] and closes it when the stream is destroyed.
    asio::local::stream_protocol::socket socket(io.context(), asio::local::stream_protocol(), fds[0]);
    return makeUnixStream(std::move(socket), "sshd -i");
  }

  // Logs in as root with the user key, which the PermitRootLogin line from configFile allows, and
  // accepts only the host key generated in SetUp.
  ClientConfig clientConfig() {
    ClientConfig config;
    config.user = "root";
    config.signers = fixedSigners({userSigner_});
    config.hostKey = pinned(hostKey_);
    return config;
  }

  base::Result<std::shared_ptr<Connection>> connect(const std::vector<std::string>& sshdConfig, ClientConfig config) {
    // Each call starts a new `sshd -i` and blocks until the handshake on `io` succeeds or fails.
    return io.run(clientHandshake(inetd(sshdConfig), std::move(config)));
  }

  std::string sshdLog() { return readWholeFile(dir_.file("sshd.log")); }

  // Member order matters: `dir_` is built before the key paths whose initializers call it, and
  // `io`, declared first, is destroyed last, after every sshd child.
  IoRunner io;
  TempDir dir_;
  std::string hostKeyPath_ = dir_.file("host_ed25519");
  std::string userKeyPath_ = dir_.file("id_ed25519");
  PublicKeyPtr hostKey_;
  SignerPtr userSigner_;
  int configs_ = 0;
  std::vector<std::unique_ptr<ChildProcess>> children_;
};

TEST_F(OurClientWithSshd, ExecWithStdoutStderrAndExitStatus) {
  auto connection = connect({}, clientConfig());
  ASSERT_TRUE(connection.has_value()) << connection.error().message() << "\n" << sshdLog();
  // The connection must report publickey authentication and the host key the pinned check saw.
  EXPECT_EQ((*connection)->info().authMethod, "publickey");
  EXPECT_TRUE(sameKey(*(*connection)->info().hostKey, *hostKey_));
  auto result = io.run(execute(*connection, "echo out; echo err >&2; exit 7"));
  EXPECT_EQ(result.error, "");
  EXPECT_EQ(result.out, "out\n");
  EXPECT_EQ(result.err, "err\n");
  EXPECT_EQ(result.status, 7u);
  (*connection)->close();
}

TEST_F(OurClientWithSshd, HostKeyCheckDecides) {
  struct Case {
    const char* name;
    bool pinTheRightKey;
  };
  // The "other key" case pins a freshly generated key, so sshd's real host key must be refused
  // with the message from pinned().
  for (Case c : {Case{"pinned key", true}, Case{"other key", false}}) {
    ClientConfig config = clientConfig();
    if (!c.pinTheRightKey) config.hostKey = pinned((*generateEd25519())->publicKey());
    auto connection = connect({}, config);
    EXPECT_EQ(connection.has_value(), c.pinTheRightKey) << c.name;
    if (!connection) {
      EXPECT_NE(connection.error().message().find("is not the pinned key"), std::string::npos)
          << connection.error().message();
    }
  }
}

TEST_F(OurClientWithSshd, BannerIsDeliveredAsSent) {
  const std::string banner = "Authorised use only.\nSecond line.\n";
  writeWholeFile(dir_.file("banner"), banner);
  auto seen = std::make_shared<std::string>();
  ClientConfig config = clientConfig();
  // The callback is stored in the config and copied with it, so it writes through a shared string.
  // Appending means a banner delivered in pieces is still compared whole.
  config.banner = [seen](std::string_view text) { *seen += text; };
  // The "Banner" line comes first, and sshd keeps a setting's first value.
  auto connection = connect({"Banner " + dir_.file("banner")}, config);
  ASSERT_TRUE(connection.has_value()) << connection.error().message();
  EXPECT_EQ(*seen, banner);
}

// A local account with a known password, removed again when the test ends.
class ThrowawayUser {
 public:
  // The pid in the name keeps concurrent test processes from colliding. `ok_` turns true only when
  // both useradd and chpasswd succeed; chpasswd reads "name:password" lines on its input.
  ThrowawayUser() : name_("talvexio" + std::to_string(::getpid())) {
    ok_ = runProcess({"useradd", "-M", "-s", "/bin/sh", name_}).status == 0;
    if (ok_) {
      ProcessOptions input;
      input.input = name_ + ":" + password() + "\n";
      ok_ = runProcess({"chpasswd"}, input).status == 0;
    }
  }
  // userdel runs even when creation failed.
  ~ThrowawayUser() { runProcess({"userdel", name_}); }
  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }
  static std::string password() { return "Pa55-word of the day"; }

 private:
  std::string name_;
  bool ok_ = false;
};

TEST_F(OurClientWithSshd, PasswordAuthentication) {
  ThrowawayUser user;
  // Creating local accounts usually needs root, so the test skips instead of failing when it
  // cannot.
  if (!user.ok()) GTEST_SKIP() << "cannot create a local user (useradd/chpasswd failed)";
  struct Case {
    std::string password;
    bool accepted;
  };
  for (const Case& c : {Case{ThrowawayUser::password(), true}, Case{"not it", false}}) {
    // This config sets no signers, unlike clientConfig(), so only the password callback is set up
    // to authenticate.
    ClientConfig config;
    config.user = user.name();
    config.hostKey = pinned(hostKey_);
    config.password = [password = c.password]() -> base::Result<SecretBytes> { return SecretBytes(asBytes(password)); };
    // "PasswordAuthentication yes" overrides the later "no" default because it appears first.
    auto connection = connect({"PasswordAuthentication yes"}, config);
    ASSERT_EQ(connection.has_value(), c.accepted) << (connection ? "" : connection.error().message()) << sshdLog();
    if (!connection) continue;
    EXPECT_EQ((*connection)->info().authMethod, "password");
    // `id -un` checks that the session really runs as the new account.
    auto result = io.run(execute(*connection, "id -un"));
    EXPECT_EQ(result.out, user.name() + "\n");
    (*connection)->close();
  }
}

// Returns "ok" or a description of the first step that failed. The pty is 80 columns by 24 rows,
// and `stty size` prints rows before columns, hence "24 80".
asio::awaitable<std::string> ptySession(std::shared_ptr<Connection> connection) {
  auto channel = co_await connection->openChannel("session");
  if (!channel) co_return "open: " + channel.error().message();
  Channel& ch = **channel;
  auto pty = co_await requestPty(ch, "xterm", 80, 24);
  if (!pty || !*pty) co_return "pty refused";
  auto shell = co_await requestShell(ch);
  if (!shell || !*shell) co_return "shell refused";
  std::string seen;
  co_await ch.write(asBytes("stty size\n"));
  bool sized = co_await readUntil(ch, seen, "24 80");
  if (!sized) co_return "no initial size in: " + seen;
  // The new size is 100 columns by 40 rows, so `stty size` now prints "40 100".
  auto changed = co_await sendWindowChange(ch, 100, 40);
  if (!changed) co_return "window-change failed";
  co_await ch.write(asBytes("stty size\n"));
  bool resized = co_await readUntil(ch, seen, "40 100");
  if (!resized) co_return "no changed size in: " + seen;
  co_await ch.write(asBytes("exit\n"));
  // Reads to end of data so the shell has exited and closed the channel before the session counts
  // as done.
  auto rest = co_await readAll(ch);
  if (!rest) co_return "after exit: " + rest.error().message();
  co_return "ok";
}

TEST_F(OurClientWithSshd, PtyShellFollowsWindowChanges) {
  auto connection = connect({}, clientConfig());
  ASSERT_TRUE(connection.has_value()) << connection.error().message();
  // The connection is passed as a parameter rather than captured: coroutine parameters are moved
  // into the coroutine frame, while captures of a temporary lambda die with the lambda object.
  auto outcome = io.run([](std::shared_ptr<Connection> c) -> asio::awaitable<std::string> {
    asio::steady_timer limit(co_await asio::this_coro::executor, std::chrono::seconds(60));
    // `||` finishes with whichever completes first and cancels the other; index 0 of the variant
    // means ptySession returned.
    auto raced = co_await (ptySession(c) || limit.async_wait(asio::use_awaitable));
    co_return raced.index() == 0 ? std::get<0>(raced) : std::string("no answer within a minute");
  }(*connection));
  EXPECT_EQ(outcome, "ok");
}

TEST_F(OurClientWithSshd, DirectTcpipReachesAnEchoServer) {
  EchoServer echo(io);
  auto connection = connect({}, clientConfig());
  ASSERT_TRUE(connection.has_value()) << connection.error().message();
  auto echoed = io.run([](std::shared_ptr<Connection> c, int port) -> asio::awaitable<std::string> {
    // Built outside the co_await: GCC 12 destroys aggregates made inside one twice.
    Bytes target = DirectTcpip{"127.0.0.1", uint32_t(port), "127.0.0.1", 4242}.encode();
    auto channel = co_await c->openChannel("direct-tcpip", target);
    if (!channel) co_return "open: " + channel.error().message();
    // feed half-closes after writing, so the echo server sees EOF, shuts down its sending side,
    // and readAll ends.
    auto [fed, back] = co_await (feed(*channel, "round trip through sshd") && readAll(**channel));
    co_return back ? *back : back.error().message();
  }(*connection, echo.port()));
  EXPECT_EQ(echoed, "round trip through sshd");

  // A port nobody listens on: sshd refuses with "connect failed" (RFC 4254 section 5.1, code 2).
  int closedPort = freeTcpPort();
  auto refusal = io.run([](std::shared_ptr<Connection> c, int port) -> asio::awaitable<std::optional<OpenChannelError>> {
    Bytes target = DirectTcpip{"127.0.0.1", uint32_t(port), "127.0.0.1", 1}.encode();
    auto channel = co_await c->openChannel("direct-tcpip", target);
    if (channel) co_return std::nullopt;
    // Picks the refusal out of the error; an error that carries no refusal yields an empty
    // optional and fails the ASSERT below.
    co_return openChannelRefusal(channel.error());
  }(*connection, closedPort));
  ASSERT_TRUE(refusal.has_value());
  EXPECT_EQ(refusal->reason, 2u);
}

TEST_F(OurClientWithSshd, RekeysForcedBySshdWhileDataFlows) {
  // sshd's "RekeyLimit 1M" makes it start a new key exchange after about every megabyte of
  // traffic.
  auto connection = connect({"RekeyLimit 1M"}, clientConfig());
  ASSERT_TRUE(connection.has_value()) << connection.error().message();
  std::string data(8 * 1024 * 1024, '\0');
  // Fills the data with varied bytes, so a dropped, repeated or reordered block shows up in the
  // byte-for-byte comparison.
  for (size_t i = 0; i < data.size(); ++i) data[i] = char((i * 2654435761u) >> 13);
  auto result = io.run(execute(*connection, "cat", data));
  EXPECT_EQ(result.error, "");
  EXPECT_EQ(result.status, 0u);
  EXPECT_TRUE(result.out == data) << "echoed " << result.out.size() << " of " << data.size() << " bytes";
  // The count of key exchanges also covers the initial one.
  auto kex = io.run((*connection)->keyExchangeCount());
  ASSERT_TRUE(kex.has_value());
  // 16 MiB crossed under a 1 MiB limit.
  EXPECT_GE(*kex, 8u);
}

// A listening sshd serves both connections: the outer one over TCP, and the inner one over a
// direct-tcpip channel the outer connection opens back to the same sshd's port.
TEST_F(OurClientWithSshd, ClientRunsInsideAChannelOfAnotherConnection) {
  int port = freeTcpPort();
  std::string config = configFile({"ListenAddress 127.0.0.1:" + std::to_string(port)});
  // -D keeps sshd in the foreground as the child process, and -e sends its log to stderr, which is
  // captured in the file read on failure.
  ChildProcess sshd({"/usr/sbin/sshd", "-D", "-e", "-f", config}, {.setEnv = {}, .stdinFd = -1, .stdoutFd = -1,
                                                                   .stderrPath = dir_.file("sshd-listening.log")});
  ASSERT_TRUE(waitUntilListening(port)) << readWholeFile(dir_.file("sshd-listening.log"));

  struct Outcome {
    std::string error;
    std::string innerOutput;
    bool distinctSessions = false;
  };
  auto outcome = io.run([](ClientConfig outerConfig, ClientConfig innerConfig, int port) -> asio::awaitable<Outcome> {
    Outcome o;
    auto executor = co_await asio::this_coro::executor;
    auto stream = co_await dialTcp(executor, "127.0.0.1:" + std::to_string(port));
    if (!stream) {
      o.error = "dial: " + stream.error().message();
      co_return o;
    }
    auto outer = co_await clientHandshake(std::move(*stream), outerConfig);
    if (!outer) {
      o.error = "outer: " + outer.error().message();
      co_return o;
    }
    Bytes target = DirectTcpip{"127.0.0.1", uint32_t(port), "127.0.0.1", 2222}.encode();
    auto tunnel = co_await (*outer)->openChannel("direct-tcpip", target);
    if (!tunnel) {
      o.error = "tunnel: " + tunnel.error().message();
      co_return o;
    }
    // The tunnel channel wrapped as a Stream carries the second, independent handshake.
    auto inner = co_await clientHandshake(makeChannelStream(*tunnel, "inner sshd"), innerConfig);
    if (!inner) {
      o.error = "inner: " + inner.error().message();
      co_return o;
    }
    auto result = co_await execute(*inner, "echo inner");
    o.innerOutput = result.out;
    // Two separate key exchanges must derive different session identifiers.
    o.distinctSessions = (*inner)->sessionId() != (*outer)->sessionId();
    (*inner)->close();
    (*outer)->close();
    co_return o;
  }(clientConfig(), clientConfig(), port));
  EXPECT_EQ(outcome.error, "");
  EXPECT_EQ(outcome.innerOutput, "inner\n");
  EXPECT_TRUE(outcome.distinctSessions);
}

}  // namespace
}  // namespace talvex::testing
