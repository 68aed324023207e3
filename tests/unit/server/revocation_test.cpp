// Revoking a machine: which lines of authorized_clients go and which stay byte for byte, the file
// replaced with mode 0600, the refusals (declared machines, an unknown name) that leave everything
// as it was, the connected machine cut off; and the enrolled names from the file or the environment.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "base/files.h"
#include "server/revocation.h"
#include "server/server.h"
#include "server_fixtures.h"
#include "support/process.h"

namespace talvex::server {
namespace {

using testing::TempDir;

// An authorized_clients line of fake key `fill` with `comment`.
std::string line(std::uint8_t fill, const std::string& comment) { return fakeKeyLine(fill) + " " + comment; }

TEST(WithoutMachine, KeepsEveryOtherLineAsItIs) {
  const std::string a = line(1, "a"), b = line(2, "b"), c = line(3, "c");
  struct Case {
    std::string name;
    std::string content;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"b", a + "\n" + b + "\n" + c + "\n", a + "\n" + c + "\n"},
      {"a", a + "\n" + b + "\n" + c + "\n", b + "\n" + c + "\n"},
      {"c", a + "\n" + b + "\n" + c, a + "\n" + b},
      {"a", a + "\n", ""},
      {"a", a, ""},
      // Blank and "#" lines in the middle stay, untrimmed; line feeds at the very start go.
      {"b", a + "\n\n  \n# b\n" + b + "\n" + c + "\n", a + "\n\n  \n# b\n" + c + "\n"},
      {"a", "\n\n" + a + "\n" + b + "\n", b + "\n"},
      {"b", "\n\n" + a + "\n" + b + "\n", a + "\n"},
      {"a", a + "\n\n" + b + "\n", b + "\n"},
      {"a", "\n \n" + a + "\n", " \n"},
      // Two keys for one name both go.
      {"b", a + "\n" + b + "\n" + line(4, "b") + "\n" + c + "\n", a + "\n" + c + "\n"},
      // Options and surrounding blanks do not hide a line; a CR ends the parsed line.
      {"b", a + "\n  allow=\"x\" " + b + "  \r\n" + c + "\n", a + "\n" + c + "\n"},
      // The comparison is exact and case-sensitive; comments and broken lines never match.
      {"web-1", line(5, "Web-1") + "\n" + line(6, "web-10") + "\n", std::nullopt},
      {"b", "# " + b + "\nnot a key b\n", std::nullopt},
      {"b", "", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(withoutMachine(c.content, c.name), c.expected) << c.name << " in:\n" << c.content;
  }
}

class RevokeTest : public ::testing::Test {
 protected:
  std::string clients() const { return dir_.file("authorized_clients"); }

  // A connected machine whose connection closing is counted.
  MachinePtr connect(const std::string& name, int* closes) {
    auto machine = std::make_shared<Machine>(name, nullptr, "192.0.2.7:50000", [closes] { ++*closes; });
    srv_.reg.Register(machine);
    return machine;
  }

  TempDir dir_;
  LogCapture log_;
  Server srv_{dir_.path(), "127.0.0.1:0", nullptr};
};

TEST_F(RevokeTest, RemovesTheLinesAndCutsTheMachineOff) {
  testing::writeWholeFile(clients(), line(1, "db-1") + "\n" + line(2, "web-1") + "\n" + line(3, "Web-1") + "\n", 0644);
  int webCloses = 0, dbCloses = 0;
  connect("web-1", &webCloses);
  connect("db-1", &dbCloses);

  auto revoked = srv_.revokeMachine("  WEB-1 ");
  ASSERT_TRUE(revoked.has_value()) << revoked.error().message();
  // The hand-written Web-1 line names no machine anyone can revoke; it stays.
  EXPECT_EQ(testing::readWholeFile(clients()), line(1, "db-1") + "\n" + line(3, "Web-1") + "\n");
  EXPECT_EQ(testing::fileMode(clients()), 0600);
  EXPECT_FALSE(std::filesystem::exists(clients() + ".tmp"));
  EXPECT_EQ(webCloses, 1);
  EXPECT_EQ(dbCloses, 0);
  EXPECT_EQ(log_.messages(), std::vector<std::string>{"revoked machine \"web-1\""});
}

TEST_F(RevokeTest, MachineNotConnectedOnlyLosesItsLine) {
  testing::writeWholeFile(clients(), line(1, "db-1") + "\n");
  ASSERT_TRUE(srv_.revokeMachine("db-1").has_value());
  EXPECT_EQ(testing::readWholeFile(clients()), "");
}

TEST_F(RevokeTest, StaleTemporaryFileDoesNotLeakItsMode) {
  testing::writeWholeFile(clients(), line(1, "db-1") + "\n" + line(2, "web-1") + "\n", 0644);
  testing::writeWholeFile(clients() + ".tmp", "left over from a failed rename, and longer than the rest\n", 0644);
  ASSERT_TRUE(srv_.revokeMachine("web-1").has_value());
  EXPECT_EQ(testing::readWholeFile(clients()), line(1, "db-1") + "\n");
  EXPECT_EQ(testing::fileMode(clients()), 0600);
}

TEST_F(RevokeTest, RefusalsLeaveEverythingAsItWas) {
  const std::string content = "\n# fleet\n" + line(1, "db-1") + "\r\n" + line(2, "shared-1x") + "\n\n";
  testing::writeWholeFile(clients(), content, 0640);
  int closes = 0;
  // Connected with the fleet's shared key: it has no line of its own.
  connect("shared-1", &closes);

  auto unknown = srv_.revokeMachine("Shared-1");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().message(), "no enrolled machine named \"shared-1\"");
  EXPECT_EQ(testing::readWholeFile(clients()), content);
  EXPECT_EQ(testing::fileMode(clients()), 0640);

  srv_.staticClients = keys::AuthorizedSet{};
  auto declared = srv_.revokeMachine("db-1");
  ASSERT_FALSE(declared.has_value());
  EXPECT_EQ(declared.error().message(),
            "machines are declared statically; remove the TALVEX_CLIENT_* entry and redeploy");
  EXPECT_EQ(testing::readWholeFile(clients()), content);
  EXPECT_EQ(closes, 0);
  EXPECT_TRUE(log_.messages().empty());
}

TEST_F(RevokeTest, MissingFileIsTheReadError) {
  auto revoked = srv_.revokeMachine("db-1");
  ASSERT_FALSE(revoked.has_value());
  EXPECT_TRUE(base::isNotFound(revoked.error())) << revoked.error().message();
  EXPECT_EQ(revoked.error().message(), "open " + clients() + ": no such file or directory");
}

TEST_F(RevokeTest, EnrolledNamesFromTheFileOrTheEnvironment) {
  auto none = srv_.enrolledNames();
  ASSERT_TRUE(none.has_value()) << none.error().message();
  EXPECT_TRUE(none->empty());

  testing::writeWholeFile(clients(), "# listed\n" + line(1, "db-1") + "\n" + fakeKeyLine(2) + "\n" + line(3, "web-1") + "\n");
  auto filed = srv_.enrolledNames();
  ASSERT_TRUE(filed.has_value());
  std::ranges::sort(*filed);
  EXPECT_EQ(*filed, (std::vector<std::string>{"", "db-1", "web-1"}));

  // Declared in the environment, the machines replace the file.
  TempDir declaredDir;
  auto declared = New(declaredDir.path(), "127.0.0.1:0",
                      {"TALVEX_CLIENTS=" + line(7, "db-7"), "TALVEX_CLIENT_APP_01=" + fakeKeyLine(8)});
  ASSERT_TRUE(declared.has_value()) << declared.error().message();
  testing::writeWholeFile(declaredDir.file("authorized_clients"), line(9, "filed-1") + "\n");
  auto names = (*declared)->enrolledNames();
  ASSERT_TRUE(names.has_value());
  std::ranges::sort(*names);
  EXPECT_EQ(*names, (std::vector<std::string>{"app-01", "db-7"}));

  testing::writeWholeFile(clients(), "not a key\n");
  EXPECT_FALSE(srv_.enrolledNames().has_value());
}

}  // namespace
}  // namespace talvex::server
