// Jumps through the daemon with OpenSSH's `ssh -W` (the stdio forwarding that `ssh -J` is built on)
// to a machine connected over our own SSH client, which plays the tunnel target itself: it echoes
// what it reads and, once the admin's side has ended its data, sends a trailer of its own, so each
// test sees both the exact bytes and the half-close. Lookups ignore letter case, the reach rule
// hides machines exactly like absent ones, and a tunnel the machine refuses reaches the admin with
// the machine's own reason.
#include <gtest/gtest.h>

#include <random>

#include "e2e/server/daemon.h"
#include "ssh/io/channel.h"
#include "ssh/wire/messages.h"
#include "support/openssh.h"

namespace talvex::testing {
namespace {

using Conn = std::shared_ptr<ssh::Connection>;

constexpr const char* kTrailer = "target saw the end of input\n";

// Serves "tunnel@talvex" opens as the machine's target would: echo until end of input, then the
// trailer, then end of data. With `refusal` set, every tunnel is refused with it instead.
asio::awaitable<void> serveTunnels(Conn conn, std::optional<std::string> refusal) {
  auto opens = conn->incomingChannels();
  while (true) {
    auto open = co_await opens.next();
    if (!open) co_return;
    if (open->type() != "tunnel@talvex") {
      open->reject(ssh::kOpenUnknownChannelType, "unexpected");
      continue;
    }
    if (refusal) {
      open->reject(ssh::kOpenConnectFailed, *refusal);
      continue;
    }
    auto accepted = co_await open->accept();
    if (!accepted) continue;
    std::shared_ptr<ssh::Channel> channel = *accepted;
    std::vector<uint8_t> buffer(16 * 1024);
    while (true) {
      auto got = co_await channel->read(buffer);
      if (!got || *got == 0) break;
      auto written = co_await channel->write(ssh::ByteView(buffer.data(), *got));
      if (!written) break;
    }
    const std::string trailer = kTrailer;
    auto wroteTrailer = co_await channel->write(ssh::ByteView(reinterpret_cast<const uint8_t*>(trailer.data()), trailer.size()));
    (void)wroteTrailer;
    auto ended = co_await channel->closeWrite();
    (void)ended;
  }
}

class Jump : public ::testing::Test {
 protected:
  void SetUp() override {
    generateKeyFile(keys_.file("alice"), "ed25519", 0, "alice");
    generateKeyFile(keys_.file("dana"), "ed25519", 0, "dana");
    auto [key, line] = machineKey("web-1");
    machineKey_ = key;
    writeWholeFile(daemon_.data().file("authorized_clients"), line + "\n");
    writeWholeFile(daemon_.data().file("authorized_admins"),
                   publicKeyText(keys_.file("alice")) + "\nallow=\"db-*\" " + publicKeyText(keys_.file("dana")) + "\n");
    ASSERT_TRUE(daemon_.start()) << daemon_.log();
  }

  // Connects web-1 and serves its tunnels.
  void connectMachine(std::optional<std::string> refusal = std::nullopt) {
    auto connected = peer_.connect(daemon_, machineKey_, "web-1");
    auto* conn = std::get_if<Conn>(&connected);
    ASSERT_TRUE(conn) << std::get<std::string>(connected);
    machine_ = *conn;
    peer_.run([](Conn conn, std::optional<std::string> refusal) -> asio::awaitable<void> {
      asio::co_spawn(co_await asio::this_coro::executor, serveTunnels(conn, std::move(refusal)), asio::detached);
    }(machine_, std::move(refusal)));
    ASSERT_TRUE(daemon_.waitForLog("machine \"web-1\" connected")) << daemon_.log();
  }

  // `ssh -W host:port` through the daemon as `admin`, with `input` on its standard input.
  ProcessResult jump(const std::string& admin, const std::string& hostPort, const std::string& input) {
    return runProcess({"timeout", "60", "ssh", "-F", "/dev/null", "-o", "BatchMode=yes", "-o",
                       "StrictHostKeyChecking=yes", "-o", "UserKnownHostsFile=" + daemon_.knownHostsFile(), "-o",
                       "IdentitiesOnly=yes", "-o", "IdentityAgent=none", "-i", keys_.file(admin), "-p",
                       std::to_string(daemon_.port()), "-W", hostPort, "talvex@127.0.0.1"},
                      {.input = input});
  }

  TempDir keys_;
  Daemon daemon_;
  MachinePeer peer_;
  ssh::SignerPtr machineKey_;
  Conn machine_;
};

std::string randomBytes(size_t size) {
  std::mt19937_64 random(size);
  std::string bytes(size, '\0');
  for (auto& byte : bytes) byte = static_cast<char>(random());
  return bytes;
}

TEST_F(Jump, CarriesTheBytesBothWaysAndHalfClosesEachDirectionOnItsOwn) {
  connectMachine();
  const std::string payload = randomBytes(3 * 1024 * 1024 + 17);
  // Upper case and a port of its own: the name is looked up lower-cased, the port is ignored.
  auto run = jump("alice", "WEB-1:2222", payload);
  EXPECT_EQ(run.status, 0) << run.err;
  // Everything came back, and the target's trailer, sent after it saw our end of data, too.
  ASSERT_EQ(run.out.size(), payload.size() + std::string(kTrailer).size()) << run.err;
  EXPECT_TRUE(run.out == payload + kTrailer);
  EXPECT_TRUE(daemon_.waitForLog("jump: talvex (key \"alice\", from 127.0.0.1:")) << daemon_.log();
  EXPECT_NE(daemon_.log().find(") -> web-1\n"), std::string::npos) << daemon_.log();
}

TEST_F(Jump, RefusesAbsentAndUnreachableMachinesAlike) {
  connectMachine();
  struct Case {
    std::string admin, host, refusal;
  };
  const std::vector<Case> cases = {
      {"alice", "db-9", "connect failed: no connected machine named \"db-9\""},
      // Outside dana's reach rule: exactly the answer of a machine that is not there.
      {"dana", "Web-1", "connect failed: no connected machine named \"Web-1\""},
  };
  for (const auto& c : cases) {
    auto run = jump(c.admin, c.host + ":22", "ignored");
    EXPECT_EQ(run.status, 255) << c.admin << " " << c.host;
    EXPECT_NE(run.err.find("open failed: " + c.refusal), std::string::npos) << run.err;
    EXPECT_TRUE(run.out.empty());
  }
  EXPECT_EQ(daemon_.log().find("jump:"), std::string::npos) << daemon_.log();
}

TEST_F(Jump, ATunnelTheMachineRefusesReachesTheAdminWithTheMachinesReason) {
  connectMachine("dial 127.0.0.1:22: connection refused");
  auto run = jump("alice", "web-1:22", "ignored");
  EXPECT_EQ(run.status, 255);
  EXPECT_NE(run.err.find("open failed: connect failed: tunnel to \"web-1\" failed: "), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("dial 127.0.0.1:22: connection refused"), std::string::npos) << run.err;
}

}  // namespace
}  // namespace talvex::testing
