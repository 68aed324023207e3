// How `talvex server` refuses to start: option errors (status 2), help (status 0), and settings
// it cannot serve with (status 1 and "error: ..."). Each run is bounded by `timeout`, so a daemon
// that starts by mistake fails the test instead of hanging it.
#include <filesystem>

#include <gtest/gtest.h>

#include "e2e/server/daemon.h"
#include "support/openssh.h"

namespace talvex::testing {
namespace {

ProcessResult runServer(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {}) {
  std::vector<std::string> argv{"timeout", "20", talvexBinary(), "server"};
  argv.insert(argv.end(), args.begin(), args.end());
  return runProcess(argv, {.setEnv = env});
}

TEST(ServerStart, OptionErrorsAndHelp) {
  auto missing = runServer({"-listen"});
  EXPECT_EQ(missing.status, 2);
  EXPECT_TRUE(missing.err.starts_with("flag needs an argument: -listen\n")) << missing.err;
  EXPECT_NE(missing.err.find("listen address"), std::string::npos) << missing.err;

  TempDir data;
  auto help = runServer({"-h", "-data", data.path()});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.err.find("state directory"), std::string::npos) << help.err;
  EXPECT_NE(help.err.find("listen address"), std::string::npos) << help.err;
  EXPECT_FALSE(std::filesystem::exists(data.file("host_key"))) << "help must not start the daemon";
}

TEST(ServerStart, SettingsItCannotServeWith) {
  auto [unused, machineLine] = machineKey("web-01");
  auto [unused2, badLine] = machineKey("Bad_Name");
  struct Case {
    std::map<std::string, std::string> env;
    std::string error;     // the error line, or how it starts
    std::string mentions = "";  // and a text it contains
  };
  const std::vector<Case> cases = {
      {{{"TALVEX_ENROLL_SECRET", "fifteen-chars!!"}}, "error: TALVEX_ENROLL_SECRET must be at least 16 characters\n"},
      {{{"TALVEX_ENROLL_SECRET", "a-long-enough-secret"}, {"TALVEX_CLIENTS", machineLine}},
       "error: TALVEX_ENROLL_SECRET and TALVEX_CLIENT_* are mutually exclusive: dynamic enrollment writes "
       "authorized_clients, which static client declarations ignore\n"},
      {{{"TALVEX_SHARED_CLIENT_KEY", "not a key"}}, "error: TALVEX_SHARED_CLIENT_KEY: "},
      {{{"TALVEX_CLIENTS", machineLine + "\n" + badLine}}, "error: client key SHA256:",
       "has invalid machine name \"Bad_Name\"\n"},
  };
  for (const auto& c : cases) {
    TempDir data;
    auto result = runServer({"-data", data.path(), "-listen", "127.0.0.1:" + std::to_string(freeTcpPort())}, c.env);
    EXPECT_EQ(result.status, 1) << c.error;
    // Feature lines may come first; the error ends the output.
    EXPECT_NE(result.err.find(c.error), std::string::npos) << "want " << c.error << "\ngot " << result.err;
    EXPECT_NE(result.err.find(c.mentions), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find("listening"), std::string::npos) << result.err;
  }
}

TEST(ServerStart, AddressInUse) {
  Daemon first;
  ASSERT_TRUE(first.start()) << first.log();
  TempDir data;
  auto second = runServer({"-data", data.path(), "-listen", first.address()});
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(second.err.find("error: listen tcp " + first.address() + ": bind: "), std::string::npos) << second.err;
}

TEST(ServerStart, PositionalArgumentsAreIgnored) {
  TempDir data;
  const int port = freeTcpPort();
  ChildProcess daemon({talvexBinary(), "server", "-data", data.path(), "-listen", "127.0.0.1:" + std::to_string(port),
                       "extra"});
  EXPECT_TRUE(waitUntilListening(port, 30));
}

}  // namespace
}  // namespace talvex::testing
