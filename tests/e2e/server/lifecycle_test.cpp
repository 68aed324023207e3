// A machine's life as the real programs live it: `talvex client` keeps its machine registered with
// keepalives past the daemon's silence limit, comes back by itself after the daemon restarts, is
// displaced by a newer connection under its name, and after a revocation keeps trying and keeps
// being refused. The daemon's and client's time limits are shortened through their test hooks.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "e2e/server/fleet.h"
#include "support/openssh.h"

namespace talvex::testing {
namespace {

constexpr const char* kConnected = "machine \"web-1\" connected from ";

class Lifecycle : public ::testing::Test {
 protected:
  void SetUp() override {
    generateKeyFile(keys_.file("admin"), "ed25519", 0, "ops");
    writeWholeFile(daemon_.data().file("authorized_admins"), publicKeyText(keys_.file("admin")) + "\n");
  }

  // Handshake 30 s, silence checked every 300 ms, dropped after 2 s without a keepalive.
  bool startDaemon() { return daemon_.start({{"TALVEX_TEST_TIMERS", "30000,300,2000"}}); }

  // A client sending a keepalive every 500 ms with 2 s to answer.
  std::unique_ptr<TunnelClient> startClient(const std::string& seed) {
    return std::make_unique<TunnelClient>(seed, "127.0.0.1:1", std::map<std::string, std::string>{
                                                                     {"TALVEX_TEST_CLIENT_TIMERS", "30000,500,2000"}});
  }

  TempDir keys_;
  Daemon daemon_;
};

TEST_F(Lifecycle, KeepalivesHoldTheMachineAndItComesBackAfterARestart) {
  ASSERT_TRUE(startDaemon()) << daemon_.log();
  auto client = startClient(addClientSeed(daemon_, "web-1"));
  ASSERT_TRUE(daemon_.waitForLog(kConnected)) << daemon_.log() << client->log();

  // Three silence limits later the machine is still there: its keepalives count.
  std::this_thread::sleep_for(std::chrono::seconds(6));
  EXPECT_EQ(daemon_.log().find("missed keepalives"), std::string::npos) << daemon_.log();
  auto listed = runSsh(daemon_, keys_.file("admin"), "talvex", "list");
  EXPECT_NE(listed.out.find("1    web-1 "), std::string::npos) << listed.out << listed.err;

  daemon_.stop();
  ASSERT_TRUE(client->waitForLog("connection ended: ")) << client->log();
  EXPECT_TRUE(client->waitForLog("reconnecting in ")) << client->log();
  ASSERT_TRUE(startDaemon()) << daemon_.log();
  // The restarted daemon sees the machine again without anyone touching the client.
  EXPECT_TRUE(daemon_.waitForLog(kConnected, 2)) << daemon_.log() << client->log();
  EXPECT_TRUE(client->waitForLog("connected to " + daemon_.address() + " as \"web-1\"", 2)) << client->log();
}

TEST_F(Lifecycle, ANewerConnectionDisplacesTheOlderOne) {
  ASSERT_TRUE(startDaemon()) << daemon_.log();
  const std::string seed = addClientSeed(daemon_, "web-1");
  auto first = startClient(seed);
  ASSERT_TRUE(daemon_.waitForLog(kConnected)) << daemon_.log();
  ASSERT_TRUE(first->waitForLog("connected to ")) << first->log();
  auto second = startClient(seed);
  ASSERT_TRUE(daemon_.waitForLog(kConnected, 2)) << daemon_.log();
  // The first client learns of it as the end of its connection.
  EXPECT_TRUE(first->waitForLog("connection ended: ")) << first->log();
}

TEST_F(Lifecycle, ARevokedMachineKeepsTryingAndKeepsBeingRefused) {
  ASSERT_TRUE(startDaemon()) << daemon_.log();
  auto client = startClient(addClientSeed(daemon_, "web-1"));
  ASSERT_TRUE(daemon_.waitForLog(kConnected)) << daemon_.log();

  auto revoked = runSsh(daemon_, keys_.file("admin"), "talvex", "revoke web-1");
  ASSERT_EQ(revoked.status, 0) << revoked.err;
  ASSERT_TRUE(client->waitForLog("connection ended: ")) << client->log();
  // The next attempts (after 1-1.5 s, then 2-3 s) are refused at authentication.
  EXPECT_TRUE(client->waitForLog("reconnecting in ", 3)) << client->log();
  EXPECT_TRUE(daemon_.waitForLog("unknown key ", 2)) << daemon_.log();
  EXPECT_EQ(occurrences(daemon_.log(), kConnected), 1) << daemon_.log();
  EXPECT_EQ(occurrences(client->log(), "connected to "), 1) << client->log();
}

}  // namespace
}  // namespace talvex::testing
