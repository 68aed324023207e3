// Machines connecting as the tunnel client does, over our own SSH client: registration, keepalive
// answers, refused channels and requests, names from listed keys and from the fleet-wide shared
// key, and the drop of a machine that falls silent.
#include <gtest/gtest.h>

#include "e2e/server/daemon.h"
#include "ssh/connection/errors.h"

namespace talvex::testing {
namespace {

using Conn = std::shared_ptr<ssh::Connection>;

TEST(Machine, RegistersAnswersKeepalivesAndRefusesTheRest) {
  auto [key, line] = machineKey("web-01");
  Daemon daemon;
  writeWholeFile(daemon.data().file("authorized_clients"), line + "\n");
  ASSERT_TRUE(daemon.start()) << daemon.log();
  MachinePeer peer;
  // The user name does not matter for a listed key: the key's comment names the machine.
  Conn conn = connected(peer.connect(daemon, key, "someone-else"));
  ASSERT_TRUE(conn);
  EXPECT_TRUE(daemon.waitForLog("machine \"web-01\" connected from 127.0.0.1:")) << daemon.log();

  struct Outcome {
    base::Result<std::pair<bool, ssh::Bytes>> keepalive, other, quietKeepalive;
    base::Result<std::shared_ptr<ssh::Channel>> session;
  };
  Outcome got = peer.run([](Conn c) -> asio::awaitable<Outcome> {
    Outcome o;
    o.keepalive = co_await c->sendRequest("keepalive@talvex", true);
    o.other = co_await c->sendRequest("tcpip-forward", true);
    o.quietKeepalive = co_await c->sendRequest("keepalive@talvex", false);
    o.session = co_await c->openChannel("session");
    co_return o;
  }(conn));
  ASSERT_TRUE(got.keepalive.has_value()) << got.keepalive.error().message();
  EXPECT_TRUE(got.keepalive->first);
  EXPECT_TRUE(got.keepalive->second.empty());
  ASSERT_TRUE(got.other.has_value());
  EXPECT_FALSE(got.other->first);
  ASSERT_FALSE(got.session.has_value());
  auto refusal = ssh::openChannelRefusal(got.session.error());
  ASSERT_TRUE(refusal.has_value()) << got.session.error().message();
  EXPECT_EQ(refusal->reason, 1u);
  EXPECT_EQ(refusal->message, "clients may not open channels");

  // Still connected after all refusals: a keepalive is still answered.
  auto again = peer.run(conn->sendRequest("keepalive@talvex", true));
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->first);

  conn->close();
  EXPECT_TRUE(daemon.waitForLog("machine \"web-01\" disconnected")) << daemon.log();
  EXPECT_EQ(daemon.log().find("failed"), std::string::npos) << daemon.log();
}

TEST(Machine, SharedKeyTakesItsNameFromTheUser) {
  auto [shared, sharedLine] = machineKey("fleet");
  auto [own, ownLine] = machineKey("db-01");
  Daemon daemon;
  writeWholeFile(daemon.data().file("authorized_clients"), ownLine + "\n");
  ASSERT_TRUE(daemon.start({{"TALVEX_SHARED_CLIENT_KEY", sharedLine}})) << daemon.log();
  EXPECT_TRUE(daemon.waitForLog("shared client key enabled"));

  struct Case {
    std::string user;
    std::string logged;  // the daemon's log line for it
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"Web-01", "machine \"web-01\" connected from 127.0.0.1:", true},
      {"web_01", "shared-key client has invalid machine name \"web_01\"", false},
      {"DB-01", "shared-key client may not use the name \"db-01\" of a machine with its own key", false},
  };
  MachinePeer peer;
  for (const auto& c : cases) {
    auto result = peer.connect(daemon, shared, c.user);
    EXPECT_EQ(std::holds_alternative<Conn>(result), c.accepted) << c.user;
    EXPECT_TRUE(daemon.waitForLog(c.logged)) << daemon.log();
    if (auto* conn = std::get_if<Conn>(&result)) (*conn)->close();
  }
  // The machine with its own key still logs in under its name.
  Conn conn = connected(peer.connect(daemon, own, "whatever"));
  ASSERT_TRUE(conn);
  EXPECT_TRUE(daemon.waitForLog("machine \"db-01\" connected from 127.0.0.1:")) << daemon.log();
  conn->close();
}

TEST(Machine, DeclaredMachineKeysReplaceTheFile) {
  auto [declared, declaredLine] = machineKey("");
  auto [filed, filedLine] = machineKey("filed-01");
  Daemon daemon;
  writeWholeFile(daemon.data().file("authorized_clients"), filedLine + "\n");
  // Without a comment, the per-name variable names the machine.
  ASSERT_TRUE(daemon.start({{"TALVEX_CLIENT_APP_01", declaredLine}})) << daemon.log();
  MachinePeer peer;
  Conn conn = connected(peer.connect(daemon, declared, "x"));
  ASSERT_TRUE(conn);
  EXPECT_TRUE(daemon.waitForLog("machine \"app-01\" connected from 127.0.0.1:")) << daemon.log();
  EXPECT_FALSE(std::holds_alternative<Conn>(peer.connect(daemon, filed, "filed-01")));
  EXPECT_TRUE(daemon.waitForLog("unknown key ")) << daemon.log();
  conn->close();
}

TEST(Machine, SilentMachineIsDropped) {
  auto [key, line] = machineKey("quiet-01");
  Daemon daemon;
  writeWholeFile(daemon.data().file("authorized_clients"), line + "\n");
  // Checked every 100 ms, dropped after more than 400 ms without a keepalive.
  ASSERT_TRUE(daemon.start({{"TALVEX_TEST_TIMERS", "30000,100,400"}})) << daemon.log();
  MachinePeer peer;
  Conn conn = connected(peer.connect(daemon, key, "quiet-01"));
  ASSERT_TRUE(conn);
  ASSERT_TRUE(daemon.waitForLog("machine \"quiet-01\" missed keepalives, dropping")) << daemon.log();
  EXPECT_TRUE(daemon.waitForLog("machine \"quiet-01\" disconnected")) << daemon.log();
  base::Error ended = peer.run(conn->wait());
  EXPECT_FALSE(ended.message().empty());
  const std::string log = daemon.log();
  EXPECT_LT(log.find("missed keepalives"), log.find("disconnected")) << log;
}

}  // namespace
}  // namespace talvex::testing
