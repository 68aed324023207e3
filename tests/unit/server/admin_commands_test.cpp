// The scriptable commands of an admin session: what each command line writes to standard output
// and standard error, and its exit status (1 exactly when it wrote an error), with the reach rule
// applied to revoke before anything is touched.
#include <gtest/gtest.h>

#include "server/admin_session.h"
#include "server/server.h"
#include "server_fixtures.h"
#include "support/process.h"

namespace talvex::server {
namespace {

using testing::TempDir;

class AdminCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::writeWholeFile(clients(), fakeKeyLine(1) + " web-1\n" + fakeKeyLine(2) + " db-1\n");
    srv_.reg.Register(std::make_shared<Machine>("web-1", nullptr, "192.0.2.1:40000", [this] { ++webCloses_; }));
  }
  std::string clients() const { return dir_.file("authorized_clients"); }
  CommandOutput run(const std::string& allow, const std::string& cmd) {
    adminSession session(srv_, nullptr, nullptr, nullptr, allow);
    return session.execCommand(cmd);
  }
  std::string list(const std::string& allow) {
    adminSession session(srv_, nullptr, nullptr, nullptr, allow);
    return session.listText("\n");
  }

  TempDir dir_;
  LogCapture log_;
  Server srv_{dir_.path(), "127.0.0.1:0", nullptr};
  int webCloses_ = 0;
};

TEST_F(AdminCommandTest, TextsAndExitStatuses) {
  const std::string listing = list("");
  ASSERT_NE(listing.find("web-1"), std::string::npos);
  struct Case {
    std::string cmd;
    std::string out, err;
    std::uint32_t status;
  };
  const Case cases[] = {
      {"list", listing, "", 0},
      {"ls", listing, "", 0},
      {"  ls extra words \t", listing, "", 0},
      {"LIST", "", "unknown command \"LIST\" (try: list, revoke NAME)\n", 1},
      {"lists", "", "unknown command \"lists\" (try: list, revoke NAME)\n", 1},
      {"bad\x01 x", "", "unknown command \"bad\\x01\" (try: list, revoke NAME)\n", 1},
      {"", "", "no command (try: list, revoke NAME)\n", 1},
      {" \t\n\u3000", "", "no command (try: list, revoke NAME)\n", 1},
      {"revoke", "", "usage: revoke NAME\n", 1},
      {"revoke a b", "", "usage: revoke NAME\n", 1},
      {"revoke ghost", "", "revoke: no enrolled machine named \"ghost\"\n", 1},
  };
  for (const Case& c : cases) {
    const CommandOutput got = run("", c.cmd);
    EXPECT_EQ(got.out, c.out) << c.cmd;
    EXPECT_EQ(got.err, c.err) << c.cmd;
    EXPECT_EQ(got.status, c.status) << c.cmd;
  }
  EXPECT_EQ(webCloses_, 0);
}

TEST_F(AdminCommandTest, RevokeLowerCasesAndAppliesTheReachRule) {
  const std::string before = testing::readWholeFile(clients());
  // Outside the rule: the same answer as for a machine that does not exist, and nothing happens.
  const CommandOutput hidden = run("db-*", "revoke Web-1");
  EXPECT_EQ(hidden.out, "");
  EXPECT_EQ(hidden.err, "no enrolled machine named \"web-1\"\n");
  EXPECT_EQ(hidden.status, 1u);
  EXPECT_EQ(testing::readWholeFile(clients()), before);
  EXPECT_EQ(webCloses_, 0);

  const CommandOutput revoked = run("web-*,db-1", "revoke Web-1");
  EXPECT_EQ(revoked.out, "revoked \"web-1\" — its key is gone and it was disconnected\n");
  EXPECT_EQ(revoked.err, "");
  EXPECT_EQ(revoked.status, 0u);
  EXPECT_EQ(testing::readWholeFile(clients()), fakeKeyLine(2) + " db-1\n");
  EXPECT_EQ(webCloses_, 1);

  srv_.staticClients = keys::AuthorizedSet{};
  const CommandOutput declared = run("", "revoke db-1");
  EXPECT_EQ(declared.err, "revoke: machines are declared statically; remove the TALVEX_CLIENT_* entry and redeploy\n");
  EXPECT_EQ(declared.status, 1u);
}

}  // namespace
}  // namespace talvex::server
