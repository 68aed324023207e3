// The admin's machine list: durations rounded to whole seconds, the header and rows with their
// padded columns, the empty list, and the enrolled-but-offline line — all seen through the admin's
// reach rule.
#include "server/machine_list.h"

#include <gtest/gtest.h>

#include "server/admin_session.h"
#include "server/server.h"
#include "server_fixtures.h"
#include "support/process.h"

namespace talvex::server {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

TEST(WholeSeconds, RoundsHalvesAwayFromZero) {
  const std::pair<std::chrono::nanoseconds, const char*> cases[] = {
      {0ns, "0s"},
      {499ms, "0s"},
      {500ms, "1s"},
      {2400ms, "2s"},
      {2500ms, "3s"},
      {2'499'999'999ns, "2s"},
      {59s, "59s"},
      {59'500ms, "1m0s"},
      {60s, "1m0s"},
      {125s, "2m5s"},
      {3600s, "1h0m0s"},
      {3725s, "1h2m5s"},
      {26h + 3min + 9s, "26h3m9s"},
      {-2400ms, "-2s"},
      {-2500ms, "-3s"},
  };
  for (const auto& [d, text] : cases) EXPECT_EQ(wholeSeconds(d), text) << d.count();
}

MachinePtr machine(const std::string& name, const std::string& addr = "192.0.2.1:40000") {
  auto m = std::make_shared<Machine>(name, nullptr, addr, [] {});
  m->touch();
  return m;
}

TEST(MachineListText, RowsUnderTheHeader) {
  auto web = machine("web-1", "10.0.0.5:51234");
  auto db = machine("a-machine-with-a-long-name", "[2001:db8::1]:40000");
  // Up and silence measured from the same moment for both, on each machine's own clocks.
  const ListClock atWeb{web->Since + 3725s, web->LastSeen() + 2400ms};
  const std::string text = machineListText({web}, {}, "\n", atWeb);
  EXPECT_EQ(text,
            "#    NAME                 FROM                   UP         LAST SEEN\n"
            "1    web-1                10.0.0.5:51234         1h2m5s     2s ago\n");

  const ListClock atDb{db->Since + 59s, db->LastSeen() + 2500ms};
  EXPECT_EQ(machineListText({web, db}, {"db-2", "zz"}, "\r\n", atDb).substr(71),
            "1    web-1                10.0.0.5:51234         59s        3s ago\r\n"
            "2    a-machine-with-a-long-name [2001:db8::1]:40000    59s        3s ago\r\n"
            "enrolled but offline: db-2, zz\r\n");
}

TEST(MachineListText, NoMachines) {
  EXPECT_EQ(machineListText({}, {}, "\n", ListClock::now()), "no machines connected\n");
  EXPECT_EQ(machineListText({}, {"web-1"}, "\r\n", ListClock::now()),
            "no machines connected\r\nenrolled but offline: web-1\r\n");
}

class AdminListTest : public ::testing::Test {
 protected:
  void connect(const std::string& name) { srv_.reg.Register(machine(name)); }
  std::string listFor(const std::string& allow) {
    adminSession session(srv_, nullptr, nullptr, nullptr, allow);
    return session.listText("\n");
  }
  static std::string rowName(const std::string& text, int row) {
    std::size_t at = 0;
    for (int i = 0; i < row; ++i) at = text.find('\n', at) + 1;
    const std::string line = text.substr(at, text.find('\n', at) - at);
    return line.substr(0, 4) + "|" + line.substr(5, line.find(' ', 5) - 5);
  }

  TempDir dir_;
  LogCapture log_;
  Server srv_{dir_.path(), "127.0.0.1:0", nullptr};
};

TEST_F(AdminListTest, ReachRuleFiltersRowsAndOfflineNames) {
  for (const char* name : {"web-2", "db-1", "web-1", "mail", "db-3"}) connect(name);
  std::string clients;
  std::uint8_t fill = 1;
  // Enrolled: some connected, some not; two keys for web-9, one key without a name.
  for (const char* name : {"web-1", "web-9", "db-4", "web-9", "zeta", "web-10", "db-1"}) {
    clients += fakeKeyLine(fill++) + " " + name + "\n";
  }
  clients += fakeKeyLine(fill++) + "\n";
  testing::writeWholeFile(dir_.file("authorized_clients"), clients);

  const std::string webOnly = listFor("web-*");
  EXPECT_EQ(rowName(webOnly, 1), "1   |web-1");
  EXPECT_EQ(rowName(webOnly, 2), "2   |web-2");
  EXPECT_EQ(std::count(webOnly.begin(), webOnly.end(), '\n'), 4) << webOnly;
  EXPECT_TRUE(webOnly.ends_with("\nenrolled but offline: web-10, web-9\n")) << webOnly;

  const std::string everyone = listFor("");
  EXPECT_EQ(std::count(everyone.begin(), everyone.end(), '\n'), 7) << everyone;
  EXPECT_EQ(rowName(everyone, 1), "1   |db-1");
  EXPECT_EQ(rowName(everyone, 5), "5   |web-2");
  EXPECT_TRUE(everyone.ends_with("\nenrolled but offline: db-4, web-10, web-9, zeta\n")) << everyone;

  EXPECT_EQ(listFor("nothing-*"), "no machines connected\n");
  EXPECT_EQ(listFor("zeta"), "no machines connected\nenrolled but offline: zeta\n");

  // Without readable enrolled names there is simply no offline line.
  testing::writeWholeFile(dir_.file("authorized_clients"), "not a key\n");
  const std::string unreadable = listFor("");
  EXPECT_EQ(std::count(unreadable.begin(), unreadable.end(), '\n'), 6) << unreadable;
  EXPECT_EQ(unreadable.find("enrolled"), std::string::npos) << unreadable;
}

}  // namespace
}  // namespace talvex::server
