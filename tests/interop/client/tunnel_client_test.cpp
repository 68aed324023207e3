// The real tunnel client against a daemon built on our own SSH server: how it authenticates and
// pins the host key, tunnels relayed byte for byte with each direction half-closing on its own,
// refusals with their reason codes and texts, and the keepalive that keeps or condemns the
// connection.
#include <random>

#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>

#include "interop/client/fake_daemon.h"
#include "ssh/connection/errors.h"
#include "ssh/connection/session_requests.h"
#include "ssh/keys/authorized_key.h"
#include "ssh/keys/private_key.h"
#include "support/openssh.h"

namespace talvex::testing {
namespace {

using namespace std::chrono_literals;
using tcp = asio::ip::tcp;

// The wrappers take their arguments by value, so the coroutine frame holds its own copies and
// nothing refers to the caller's temporaries once the task is started on another thread.
asio::awaitable<base::Result<std::shared_ptr<ssh::Channel>>> openChannel(std::shared_ptr<ssh::Connection> conn,
                                                                          std::string type, ssh::Bytes extra = {}) {
  co_return co_await conn->openChannel(type, extra);
}

asio::awaitable<base::Result<void>> writeThenEof(std::shared_ptr<ssh::Channel> channel, std::string data) {
  // Data goes out in 100 KiB writes: 4 MiB (4,194,304 bytes) takes 40 full chunks and a last one
  // of 98,304 bytes.
  constexpr size_t chunk = 100 * 1024;
  for (size_t at = 0; at < data.size(); at += chunk) {
    auto written = co_await channel->write(ssh::asBytes(std::string_view(data).substr(at, chunk)));
    // The first failed write is returned, and the end of data is then never sent.
    if (!written) co_return written;
  }
  // closeWrite() ends only this direction, so the peer sees end of data while this side can still
  // read.
  co_return co_await channel->closeWrite();
}

asio::awaitable<base::Result<std::string>> readToEnd(std::shared_ptr<ssh::Channel> channel) {
  co_return co_await readAll(*channel);
}

// Sends `data` through a new tunnel and returns what came back.
asio::awaitable<base::Result<std::string>> roundTrip(std::shared_ptr<ssh::Connection> conn, std::string data) {
  auto opened = co_await conn->openChannel("tunnel@talvex");
  if (!opened) co_return std::unexpected(opened.error());
  using namespace asio::experimental::awaitable_operators;
  // Both tasks are created before either runs; the && operator below runs them at once and waits
  // for both, so echoed bytes are drained while the rest is still being sent.
  auto writer = writeThenEof(*opened, std::move(data));
  auto reader = readToEnd(*opened);
  auto both = co_await (std::move(writer) && std::move(reader));
  // A write error takes precedence over whatever the reader returned.
  if (!std::get<0>(both)) co_return std::unexpected(std::get<0>(both).error());
  co_return std::move(std::get<1>(both));
}

// Waits until the peer has closed the channel.
asio::awaitable<bool> closedByPeer(std::shared_ptr<ssh::Channel> channel) {
  // The stream of channel requests ends when the peer closes the channel; a request arriving first
  // makes the result false.
  auto requests = channel->requests();
  auto next = co_await requests.next();
  co_return !next.has_value();
}

asio::awaitable<base::Result<bool>> channelRequest(std::shared_ptr<ssh::Channel> channel, std::string type) {
  co_return co_await channel->sendRequest(type, true);
}

asio::awaitable<base::Result<std::pair<bool, ssh::Bytes>>> globalRequest(std::shared_ptr<ssh::Connection> conn,
                                                                         std::string type) {
  co_return co_await conn->sendRequest(type, true);
}

asio::awaitable<std::string> connectionEnd(std::shared_ptr<ssh::Connection> conn) {
  base::Error ended = co_await conn->wait();
  co_return ended.message();
}

// Reads a plain socket until its peer's end of data.
std::string readToEof(tcp::socket& socket) {
  std::string out;
  char buffer[4096];
  std::error_code ec;
  while (true) {
    const size_t n = socket.read_some(asio::buffer(buffer), ec);
    if (ec) break;
    out.append(buffer, n);
  }
  // Any error other than end of file fails the test, though the bytes read so far are still
  // returned.
  EXPECT_EQ(ec, asio::error::eof);
  return out;
}

std::string randomBytes(size_t size, unsigned seed) {
  // The same seed always gives the same bytes, so a failing tunnel's data can be produced again.
  std::mt19937 generator(seed);
  std::string out(size, '\0');
  for (char& c : out) c = char(generator());
  return out;
}

// Each test builds its own daemon and client; the key is written once, in SetUp.
class TunnelClient : public ::testing::Test {
 protected:
  void SetUp() override { key_ = machineKeyIn(dir_); }

  // The daemon is shut down before the client is destroyed, so the client's attempts fail and its
  // log ends in the backoff line that the RunningClient destructor waits for.
  void TearDown() override {
    if (daemon_) daemon_->shutdown();
    client_.reset();
  }

  // A daemon for the machine's key, and the client started against it.
  void start(const std::string& target, client::Timers timers = {}, std::string pinnedLine = {}) {
    daemon_ = std::make_unique<FakeDaemon>(daemonIo_, key_.signer->publicKey());
    // Without an explicit line the client pins the daemon's real host key; the mismatch test
    // passes a different one.
    if (pinnedLine.empty()) pinnedLine = daemon_->hostKeyLine();
    auto built = client::New("web-1", daemon_->address(), pinnedLine, key_.path, target);
    ASSERT_TRUE(built.has_value()) << built.error().message();
    (*built)->timers = timers;
    // Starting the client here means it dials the daemon before the test body goes on.
    client_ = std::make_unique<RunningClient>(*built);
  }

  std::shared_ptr<ssh::Connection> connected() {
    auto conn = daemon_->nextConnection();
    // A null connection fails the test and prints the client's log to show why it did not connect.
    EXPECT_NE(conn, nullptr) << client_->log();
    return conn;
  }

  TempDir dir_;
  MachineKey key_;
  IoThreads daemonIo_;
  std::unique_ptr<FakeDaemon> daemon_;
  std::unique_ptr<RunningClient> client_;
};

TEST_F(TunnelClient, AuthenticatesAsItsNameAndRefusesTheDaemonsRequests) {
  EchoTarget echo(daemonIo_);
  start(echo.address());
  auto conn = connected();
  ASSERT_NE(conn, nullptr);
  // The daemon's key check names the connection by the user sent, which is the name given to
  // client::New.
  EXPECT_EQ(conn->user(), "web-1");
  EXPECT_EQ(conn->info().authMethod, "publickey");
  EXPECT_EQ(conn->peerVersion(), "SSH-2.0-talvex-client");
  EXPECT_TRUE(client_->waitForLog("connected to " + daemon_->address() + " as \"web-1\", tunnel target " +
                                  echo.address() + "\n"))
      << client_->log();

  // The client answers a global request it does not know with a failure reply rather than by
  // dropping the connection, as the single accepted connection on the next line shows.
  auto reply = daemonIo_.run(globalRequest(conn, "anything@talvex"));
  ASSERT_TRUE(reply.has_value()) << reply.error().message();
  EXPECT_FALSE(reply->first);
  EXPECT_EQ(daemon_->connectionsAccepted(), 1u);
}

TEST_F(TunnelClient, NeverAcceptsAHostKeyOtherThanThePinnedOne) {
  auto other = ssh::generateEd25519();
  ASSERT_TRUE(other.has_value());
  // A freshly generated key is pinned instead of the daemon's, so every handshake fails; the
  // target is never dialled.
  start("127.0.0.1:22", {}, ssh::authorizedKeyText(*(*other)->publicKey()));
  // The first attempt and the retry after the backoff both fail.
  EXPECT_GE(daemon_->waitForHandshakeErrors(2).size(), 2u);
  EXPECT_EQ(daemon_->connectionsAccepted(), 0u);
  const std::string refused = "connection ended: ssh: host key refused: host key mismatch: server offered " +
                              ssh::fingerprintSha256(*ssh::parseAuthorizedKey(daemon_->hostKeyLine())->key) +
                              ", pinned is " + ssh::fingerprintSha256(*(*other)->publicKey()) + "\n";
  // The refusal must appear twice in the log, once for each failed attempt.
  EXPECT_TRUE(client_->waitForLog(refused, 2)) << client_->log();
  EXPECT_EQ(client_->log().find("connected to"), std::string::npos);
}

TEST_F(TunnelClient, RelaysParallelTunnelsByteExact) {
  EchoTarget echo(daemonIo_);
  start(echo.address());
  auto conn = connected();
  ASSERT_NE(conn, nullptr);
  constexpr int kTunnels = 3;
  std::vector<std::string> sent;
  std::vector<std::future<base::Result<std::string>>> results;
  for (int i = 0; i < kTunnels; ++i) {
    // Each tunnel gets a different size, 7919 bytes apart, and a different seed, so data swapped
    // between tunnels or cut short would not match.
    sent.push_back(randomBytes(4 * 1024 * 1024 + size_t(i) * 7919, unsigned(i)));
    // Each round trip runs on its own strand, so all three tunnels are open at once over the one
    // connection.
    results.push_back(asio::co_spawn(asio::make_strand(daemonIo_.context()), roundTrip(conn, sent.back()),
                                     asio::use_future));
  }
  for (int i = 0; i < kTunnels; ++i) {
    auto received = results[size_t(i)].get();
    ASSERT_TRUE(received.has_value()) << received.error().message();
    // Compared with == instead of EXPECT_EQ so that a failure prints only the size received, not
    // megabytes of data.
    EXPECT_TRUE(*received == sent[size_t(i)]) << "tunnel " << i << ": " << received->size() << " bytes back";
  }
}

TEST_F(TunnelClient, HalfClosesEachDirectionOnItsOwnEndOfData) {
  // This context is never run; the target is driven only with blocking calls from the test thread.
  asio::io_context sync;
  tcp::acceptor target(sync, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  start("127.0.0.1:" + std::to_string(target.local_endpoint().port()));
  auto conn = connected();
  ASSERT_NE(conn, nullptr);

  {  // The target finishes first: the daemon sees the end, and can still send until its own.
    auto channel = daemonIo_.run(openChannel(conn, "tunnel@talvex"));
    ASSERT_TRUE(channel.has_value()) << channel.error().message();
    // The client's connection to the target waits in the listen backlog, so accepting it after the
    // channel opened still works.
    tcp::socket socket = target.accept();
    auto asked = daemonIo_.run(channelRequest(*channel, "exec"));
    ASSERT_TRUE(asked.has_value()) << asked.error().message();
    // A refused request leaves the tunnel open; the data exchange below goes through it.
    EXPECT_FALSE(*asked) << "a request on a tunnel must be refused";

    asio::write(socket, asio::buffer(std::string("from target")));
    socket.shutdown(tcp::socket::shutdown_send);
    auto got = daemonIo_.run(readToEnd(*channel));
    ASSERT_TRUE(got.has_value()) << got.error().message();
    // The target's half-close reaches the daemon as the end of the channel's data.
    EXPECT_EQ(*got, "from target");
    // Writing after reading the end shows that the other direction is still open.
    auto sentBack = daemonIo_.run(writeThenEof(*channel, "from daemon"));
    ASSERT_TRUE(sentBack.has_value()) << sentBack.error().message();
    EXPECT_EQ(readToEof(socket), "from daemon");
    // Once both directions have ended, the client closes the channel itself.
    EXPECT_TRUE(daemonIo_.run(closedByPeer(*channel)));
  }
  {  // The daemon finishes first: the target sees the end of its input, and can still answer.
    auto channel = daemonIo_.run(openChannel(conn, "tunnel@talvex"));
    ASSERT_TRUE(channel.has_value()) << channel.error().message();
    tcp::socket socket = target.accept();
    auto sent = daemonIo_.run(writeThenEof(*channel, "to target"));
    ASSERT_TRUE(sent.has_value()) << sent.error().message();
    EXPECT_EQ(readToEof(socket), "to target");
    asio::write(socket, asio::buffer(std::string("reply")));
    socket.shutdown(tcp::socket::shutdown_send);
    auto got = daemonIo_.run(readToEnd(*channel));
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, "reply");
    EXPECT_TRUE(daemonIo_.run(closedByPeer(*channel)));
  }
}

TEST_F(TunnelClient, RefusesTunnelsToADeadTargetAndChannelsOfOtherTypes) {
  // Nothing listens on this port, so every dial to the target fails.
  const int deadPort = freeTcpPort();
  start("127.0.0.1:" + std::to_string(deadPort));
  auto conn = connected();
  ASSERT_NE(conn, nullptr);

  // The direct-tcpip payload is well formed, so its refusal is about the channel type alone.
  ssh::DirectTcpip direct{.host = "web-1", .port = 22, .originatorAddress = "127.0.0.1", .originatorPort = 5000};
  struct Case {
    std::string type;
    ssh::Bytes extra;
    uint32_t reason;
    std::string messagePrefix;
  };
  // The reason codes are the SSH channel-open failure codes: 2 for a connection that could not be
  // made, 3 for an unknown channel type.
  const Case cases[] = {
      {"tunnel@talvex", {}, 2, "dial 127.0.0.1:" + std::to_string(deadPort) + ": "},
      {"session", {}, 3, "unsupported channel type"},
      {"direct-tcpip", direct.encode(), 3, "unsupported channel type"},
      // The connection outlives every refusal.
      {"tunnel@talvex", {}, 2, "dial 127.0.0.1:" + std::to_string(deadPort) + ": "},
  };
  for (const auto& c : cases) {
    auto opened = daemonIo_.run(openChannel(conn, c.type, c.extra));
    ASSERT_FALSE(opened.has_value()) << c.type;
    auto refusal = ssh::openChannelRefusal(opened.error());
    ASSERT_TRUE(refusal.has_value()) << opened.error().message();
    EXPECT_EQ(refusal->reason, c.reason) << c.type;
    EXPECT_TRUE(refusal->message.starts_with(c.messagePrefix)) << c.type << ": " << refusal->message;
    // Type refusals must match the whole message; dial refusals only by prefix, as the system's
    // error text follows.
    if (c.reason == 3) {
      EXPECT_EQ(refusal->message, c.messagePrefix);
    }
  }
  // All four refusals came over the same connection, which was never dropped.
  EXPECT_EQ(daemon_->connectionsAccepted(), 1u);
}

TEST_F(TunnelClient, KeepalivesArriveAndAFailureReplyKeepsTheConnection) {
  client::Timers timers;
  // Keepalives go out every 100 ms with 5 s to answer; a failure reply still counts as an answer.
  timers.keepaliveEvery = 100ms;
  timers.keepaliveAnswer = 5s;
  start("127.0.0.1:22", timers);
  daemon_->answerKeepalives(FakeDaemon::KeepaliveAnswer::failure);
  auto conn = connected();
  ASSERT_NE(conn, nullptr);
  // Five keepalives at 100 ms take about half a second, all on the one connection, with no
  // "connection ended" in the log.
  auto seen = daemon_->waitForRequests(5);
  ASSERT_GE(seen.size(), 5u);
  for (const auto& request : seen) {
    EXPECT_EQ(request.type, "keepalive@talvex");
    EXPECT_TRUE(request.wantReply);
    EXPECT_EQ(request.payloadSize, 0u);
  }
  EXPECT_EQ(daemon_->connectionsAccepted(), 1u);
  EXPECT_EQ(client_->log().find("connection ended"), std::string::npos) << client_->log();
}

TEST_F(TunnelClient, ClosesTheConnectionWhenAKeepaliveGoesUnanswered) {
  client::Timers timers;
  timers.keepaliveEvery = 100ms;
  // 300 ms is three keepalive periods; a keepalive still unanswered after that ends the
  // connection.
  timers.keepaliveAnswer = 300ms;
  start("127.0.0.1:22", timers);
  daemon_->answerKeepalives(FakeDaemon::KeepaliveAnswer::never);
  auto conn = connected();
  ASSERT_NE(conn, nullptr);
  // Blocks until the client closes this connection.
  daemonIo_.run(connectionEnd(conn));
  EXPECT_TRUE(client_->waitForLog("connection ended: keepalive timed out\n")) << client_->log();
  EXPECT_EQ(daemon_->waitForRequests(1).size(), 1u) << "one unanswered keepalive is enough";
  // And it comes back.
  EXPECT_NE(daemon_->nextConnection(), nullptr) << client_->log();
}

TEST_F(TunnelClient, ReconnectsAfterTheDaemonClosesTheConnection) {
  start("127.0.0.1:22");
  auto first = connected();
  ASSERT_NE(first, nullptr);
  // Closed only once the client has seen its handshake through, so that this is the end of a
  // connection and not of a handshake.
  ASSERT_TRUE(client_->waitForLog("connected to ")) << client_->log();
  first->close();
  EXPECT_TRUE(client_->waitForLog("connection ended: ")) << client_->log();
  // The backoff line is matched only up to the start of its delay.
  EXPECT_TRUE(client_->waitForLog("reconnecting in 1")) << client_->log();
  EXPECT_NE(daemon_->nextConnection(), nullptr) << client_->log();
  // The second "connected to" line shows that the reconnect completed its handshake.
  EXPECT_TRUE(client_->waitForLog("connected to ", 2)) << client_->log();
}

// Keys ssh-keygen writes in the other PEM encodings serve as machine keys too; a key that needs a
// passphrase is refused when the client is built.
TEST(TunnelClientKeys, UsesAnyUnencryptedPemKeyAndRefusesAPassphrase) {
  TempDir dir;
  IoThreads daemonIo;
  struct Kind {
    std::string type;
    int bits;
    std::string format;
  };
  // Keys in the PEM and PKCS8 formats, both written with an empty passphrase.
  for (const Kind& kind : {Kind{"ecdsa", 256, "PEM"}, Kind{"rsa", 2048, "PKCS8"}}) {
    const std::string path = dir.file(kind.type);
    auto made = runProcess({"ssh-keygen", "-q", "-t", kind.type, "-b", std::to_string(kind.bits), "-m", kind.format,
                            "-N", "", "-f", path});
    ASSERT_EQ(made.status, 0) << made.err;
    // The daemon accepts the public key that ssh-keygen wrote beside the private key.
    auto machine = ssh::parseAuthorizedKey(readWholeFile(path + ".pub"));
    ASSERT_TRUE(machine.has_value());
    // One daemon for each kind of key; shutdown() runs before the client is destroyed at the end
    // of the iteration, so its destructor finds the backoff line.
    FakeDaemon daemon(daemonIo, machine->key);
    auto built = client::New("web-1", daemon.address(), daemon.hostKeyLine(), path, "127.0.0.1:22");
    ASSERT_TRUE(built.has_value()) << built.error().message();
    RunningClient running(*built);
    auto conn = daemon.nextConnection();
    EXPECT_NE(conn, nullptr) << kind.type << ": " << running.log();
    daemon.shutdown();
  }

  const std::string locked = dir.file("locked");
  // This key is written with a passphrase, so client::New must refuse it.
  auto made = runProcess({"ssh-keygen", "-q", "-t", "ed25519", "-N", "secret", "-f", locked});
  ASSERT_EQ(made.status, 0) << made.err;
  auto host = ssh::generateEd25519();
  ASSERT_TRUE(host.has_value());
  // The address is never dialled, because no client is started in this part of the test.
  auto built =
      client::New("web-1", "127.0.0.1:2222", ssh::authorizedKeyText(*(*host)->publicKey()), locked, "127.0.0.1:22");
  ASSERT_FALSE(built.has_value());
  // The error names the key's path, followed by the SSH library's message.
  EXPECT_EQ(built.error().message(), locked + ": ssh: this private key is passphrase protected");
}

}  // namespace
}  // namespace talvex::testing
