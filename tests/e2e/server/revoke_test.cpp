// Revoking machines with `ssh ... revoke NAME` against the running daemon: the key line goes, the
// connected machine is cut off and cannot come back, the admin's reach rule hides machines outside
// it, and machines declared in the environment cannot be revoked at all.
#include <gtest/gtest.h>

#include "e2e/server/daemon.h"
#include "support/openssh.h"

namespace talvex::testing {
namespace {

using Conn = std::shared_ptr<ssh::Connection>;

// Bundles one admin key, a daemon and a machine peer for each revoke test. `keys` is declared
// before `daemon`, so both exist by the time the constructor body writes the admin key into the
// daemon's data directory, which happens before any test calls start().
struct RevokeFleet {
  explicit RevokeFleet(const std::string& keyOptions = "") {
    // The admin key lives in its own temporary directory, apart from the daemon's data, and
    // `ssh()` always signs in with it.
    generateKeyFile(keys.file("admin"), "ed25519", 0, "ops");
    // The options are written in front of the key text on the same line, so a non-empty value must
    // end with a space, as "allow=\"web-*\" " does in the reach test.
    writeWholeFile(daemon.data().file("authorized_admins"), keyOptions + publicKeyText(keys.file("admin")) + "\n");
  }
  // Runs the command as user "talvex" with the admin key and returns its status, stdout and stderr
  // for the checks below.
  ProcessResult ssh(const std::string& command) { return runSsh(daemon, keys.file("admin"), "talvex", command); }
  // Reads authorized_clients again on every call, so each check sees the file as the daemon last
  // rewrote it.
  std::string clients() const { return readWholeFile(daemon.data().file("authorized_clients")); }

  TempDir keys;
  Daemon daemon;
  MachinePeer peer;
};

TEST(Revoke, RemovesTheKeyAndCutsTheMachineOff) {
  RevokeFleet fleet;
  auto [web, webLine] = machineKey("web-1");
  auto [db, dbLine] = machineKey("db-1");
  // The file starts with a comment line and is mode 0644; the checks below expect the comment to
  // survive the revoke and the mode to come back as 0600.
  writeWholeFile(fleet.daemon.data().file("authorized_clients"), "# fleet\n" + webLine + "\n" + dbLine + "\n", 0644);
  ASSERT_TRUE(fleet.daemon.start()) << fleet.daemon.log();
  Conn webConn = connected(fleet.peer.connect(fleet.daemon, web, "web-1"));
  Conn dbConn = connected(fleet.peer.connect(fleet.daemon, db, "db-1"));
  ASSERT_TRUE(webConn && dbConn);
  ASSERT_TRUE(fleet.daemon.waitForLog("machine \"web-1\" connected from "));

  // The name is asked for in upper case, yet the reply names "web-1", so a revoke finds a machine
  // whatever the case of the name.
  auto revoked = fleet.ssh("revoke WEB-1");
  EXPECT_EQ(revoked.status, 0) << revoked.err;
  EXPECT_EQ(revoked.out, "revoked \"web-1\" — its key is gone and it was disconnected\n");
  // Only web-1's key line is gone; the comment and db-1's line stay as they were and in the same
  // order.
  EXPECT_EQ(fleet.clients(), "# fleet\n" + dbLine + "\n");
  EXPECT_EQ(fileMode(fleet.daemon.data().file("authorized_clients")), 0600);
  EXPECT_TRUE(fleet.daemon.waitForLog("revoked machine \"web-1\"")) << fleet.daemon.log();
  EXPECT_TRUE(fleet.daemon.waitForLog("machine \"web-1\" disconnected")) << fleet.daemon.log();
  // The machine's side sees its connection end.
  auto ended = fleet.peer.run(webConn->wait());
  // A non-empty message means the machine's side saw its connection end with a reason, not merely
  // go quiet.
  EXPECT_FALSE(ended.message().empty());

  // It cannot log in again; the other machine stays.
  EXPECT_FALSE(std::holds_alternative<Conn>(fleet.peer.connect(fleet.daemon, web, "web-1")));
  // The second login fails at authentication, because the key itself is no longer listed.
  EXPECT_TRUE(fleet.daemon.waitForLog("unknown key ")) << fleet.daemon.log();
  auto listed = fleet.ssh("list");
  EXPECT_EQ(listed.out.find("web-1"), std::string::npos) << listed.out;
  // The expected text includes the exact spacing of a row of the list output.
  EXPECT_NE(listed.out.find("1    db-1 "), std::string::npos) << listed.out;

  // Once gone, the name is unknown.
  auto again = fleet.ssh("revoke web-1");
  // Revoking an unknown name exits with 1, and the file is left untouched.
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("revoke: no enrolled machine named \"web-1\"\n"), std::string::npos) << again.err;
  EXPECT_EQ(fleet.clients(), "# fleet\n" + dbLine + "\n");
}

TEST(Revoke, ReachRuleHidesMachinesOutsideIt) {
  // The admin's key may reach only names matching "web-*", so db-2 falls outside its reach.
  RevokeFleet fleet("allow=\"web-*\" ");
  auto [db, dbLine] = machineKey("db-2");
  const std::string content = dbLine + "\n";
  writeWholeFile(fleet.daemon.data().file("authorized_clients"), content);
  ASSERT_TRUE(fleet.daemon.start()) << fleet.daemon.log();
  Conn dbConn = connected(fleet.peer.connect(fleet.daemon, db, "db-2"));
  ASSERT_TRUE(dbConn);
  ASSERT_TRUE(fleet.daemon.waitForLog("machine \"db-2\" connected from "));

  // The very answer a machine that does not exist gets.
  for (const char* name : {"db-2", "db-9"}) {
    auto refused = fleet.ssh(std::string("revoke ") + name);
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_NE(refused.err.find("no enrolled machine named \"" + std::string(name) + "\"\n"), std::string::npos)
        << refused.err;
  }
  // Nothing was revoked: the file is byte for byte as written, nothing was logged, and db-2 still
  // gets its keepalive answered.
  EXPECT_EQ(fleet.clients(), content);
  EXPECT_EQ(fleet.daemon.log().find("revoked machine"), std::string::npos);
  auto still = fleet.peer.run(dbConn->sendRequest("keepalive@talvex", true));
  ASSERT_TRUE(still.has_value()) << still.error().message();
  EXPECT_TRUE(still->first);
}

TEST(Revoke, DeclaredMachinesCannotBeRevoked) {
  RevokeFleet fleet;
  // A key with no comment takes its name from the variable, so TALVEX_CLIENT_APP_01 enrolls it as
  // "app-01"; no authorized_clients file is written here.
  auto [app, appLine] = machineKey("");
  ASSERT_TRUE(fleet.daemon.start({{"TALVEX_CLIENT_APP_01", appLine}})) << fleet.daemon.log();
  Conn appConn = connected(fleet.peer.connect(fleet.daemon, app, "x"));
  ASSERT_TRUE(appConn);
  ASSERT_TRUE(fleet.daemon.waitForLog("machine \"app-01\" connected from "));

  auto refused = fleet.ssh("revoke app-01");
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("revoke: machines are declared statically; remove the TALVEX_CLIENT_* entry and "
                             "redeploy\n"),
            std::string::npos)
      << refused.err;
  // The refused revoke left the machine listed and connected, which the log check on the next line
  // confirms.
  auto listed = fleet.ssh("list");
  EXPECT_NE(listed.out.find("1    app-01 "), std::string::npos) << listed.out;
  EXPECT_EQ(fleet.daemon.log().find("machine \"app-01\" disconnected"), std::string::npos);
}

}  // namespace
}  // namespace talvex::testing
