// `talvex client` as a machine runs it: the usage and seed errors, a run from a seed against a real
// `talvex server` that leaves no key file behind, the configuration file's target winning over
// -target, the backoff while the daemon is down, and the handshake deadline.
#include <sys/socket.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include <asio.hpp>

#include "base/strings.h"
#include "config/config.h"
#include "seed/seed.h"
#include "support/child_process.h"
#include "support/openssh.h"
#include "support/process.h"

namespace talvex::testing {
namespace {

using namespace std::chrono_literals;

// The exact standard error every usage failure must produce, compared whole with its trailing
// newline.
const std::string kUsage = "error: usage: talvex client -config PATH | -seed SEED [-target ADDR]\n";

int occurrences(const std::string& haystack, const std::string& text) {
  int count = 0;
  // The search resumes just past each match, so matches never overlap: "aaaa" holds "aa" twice,
  // not three times.
  for (size_t at = haystack.find(text); at != std::string::npos; at = haystack.find(text, at + text.size())) ++count;
  return count;
}

// Waits (up to a minute) until the file holds `text` `count` times.
bool waitForText(const std::string& path, const std::string& text, int count = 1) {
  // Each poll rereads the whole file, so lines written before the call count toward `count`. The
  // limit is 600 polls 100 ms apart.
  for (int i = 0; i < 600; ++i) {
    if (occurrences(readWholeFile(path), text) >= count) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& word : words) out += (out.empty() ? "" : " ") + word;
  return out;
}

// Only top-level names are listed, with no recursion. An empty result is how these tests show that
// nothing was left in a temporary directory.
std::vector<std::string> entriesOf(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  return names;
}

// `talvex server` on a free loopback port with a data directory where machines are registered.
class RealDaemon {
 public:
  // The port is picked at construction, so address() and the seeds from add-client already name it
  // before start(). A daemon that is never started leaves that address refusing connections.
  RealDaemon() : port_(freeTcpPort()) {}

  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string log() const { return readWholeFile(scratch_.file("daemon.log")); }
  bool waitForLog(const std::string& text) const { return waitForText(scratch_.file("daemon.log"), text); }

  // Registers a machine with add-client and returns its seed.
  std::string addClient(const std::string& name) {
    // add-client works on the data directory alone, which lets the backoff and handshake tests
    // register machines without ever starting the server.
    auto added = runProcess({talvexBinary(), "add-client", "-data", data_.path(), "-server", address(), name});
    EXPECT_EQ(added.status, 0) << added.err;
    const std::string marker = "talvex enroll '";
    const size_t at = added.out.find(marker);
    // With no enroll line the seed is "". A missing closing quote makes find return npos, and
    // substr then clamps to the rest of the output.
    if (at == std::string::npos) return "";
    const size_t from = at + marker.size();
    return added.out.substr(from, added.out.find('\'', from) - from);
  }

  bool start() {
    process_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{talvexBinary(), "server", "-data", data_.path(), "-listen", address()},
        ChildOptions{.setEnv = {}, .stderrPath = scratch_.file("daemon.log")});
    // Readiness is taken from the log line rather than from probing the port.
    return waitForLog("talvex server listening on ");
  }

 private:
  TempDir data_;
  TempDir scratch_;
  int port_;
  std::unique_ptr<ChildProcess> process_;
};

// `talvex client` in the background, its log in a file, its temporary directory its own.
class RunningClient {
 public:
  explicit RunningClient(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    // Any TMPDIR the caller passed is overwritten with this object's own directory, so a temporary
    // file made by the client lands where tmp() can inspect it.
    env["TMPDIR"] = tmp_.path();
    args.insert(args.begin(), {talvexBinary(), "client"});
    process_ = std::make_unique<ChildProcess>(args, ChildOptions{.setEnv = env, .stderrPath = scratch_.file("client.log")});
  }

  const TempDir& tmp() const { return tmp_; }
  std::string log() const { return readWholeFile(scratch_.file("client.log")); }
  bool waitForLog(const std::string& text, int count = 1) const {
    return waitForText(scratch_.file("client.log"), text, count);
  }

 private:
  TempDir tmp_;
  TempDir scratch_;
  // Members are destroyed in reverse order, so process_ goes before the two directories it was
  // given.
  std::unique_ptr<ChildProcess> process_;
};

// A configuration file and key file for the machine a seed describes, daemon address replaced
// by `server` when given.
std::string writeConfig(const TempDir& dir, const std::string& seedText, const std::string& target,
                        const std::string& server = "") {
  auto decoded = seed::Decode(seedText);
  EXPECT_TRUE(decoded.has_value());
  // A seed that does not decode records a failed expectation and yields an empty path.
  if (!decoded) return "";
  // The key file gets mode 0600, and the configuration's KeyPath points at it.
  writeWholeFile(dir.file("key"), decoded->PrivateKey, 0600);
  // An empty `server` keeps the seed's own daemon address. The handshake test passes a silent
  // listener's address instead.
  config::Config cfg{.Name = decoded->Name,
                     .Server = server.empty() ? decoded->Server : server,
                     .ServerHostKey = decoded->ServerHostKey,
                     .KeyPath = dir.file("key"),
                     .Target = target};
  EXPECT_TRUE(config::Save(dir.file("config.json"), cfg).has_value());
  return dir.file("config.json");
}

TEST(ClientCommand, WithoutConfigOrSeedPrintsTheUsage) {
  // These are the ways to give no usable source: no arguments, -target alone, an empty -config
  // path, and a stray word.
  const std::vector<std::vector<std::string>> cases = {{}, {"-target", "127.0.0.1:2"}, {"-config", ""}, {"extra"}};
  for (const auto& args : cases) {
    std::vector<std::string> argv = {talvexBinary(), "client"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto result = runProcess(argv);
    EXPECT_EQ(result.status, 1) << joined(args);
    EXPECT_EQ(result.err, kUsage) << joined(args);
    EXPECT_EQ(result.out, "");
  }
}

TEST(ClientCommand, ASeedThatDoesNotDecodeFailsWithoutCreatingAFile) {
  TempDir tmp;
  struct Case {
    std::string seed;
    std::string errorStart;
  };
  // Errors are compared by prefix only, so the JSON and base64 cases accept any text after their
  // colon.
  const Case cases[] = {
      {"garbage", "error: not an TALVEX1 seed\n"},
      {"talvex1:eyJuYW1lIjoid2ViLTEifQ==", "error: not an TALVEX1 seed\n"},
      {"TALVEX1:", "error: seed is not valid JSON: "},
      {"TALVEX1:e30", "error: seed is not valid base64: "},
      {"TALVEX1:e30=", "error: seed is missing required fields\n"},
  };
  for (const auto& c : cases) {
    // The seed wins over -config, whose file is never read.
    auto result = runProcess({talvexBinary(), "client", "-seed", c.seed, "-config", tmp.file("absent.json")},
                             {.setEnv = {{"TMPDIR", tmp.path()}}});
    EXPECT_EQ(result.status, 1) << c.seed;
    EXPECT_TRUE(result.err.starts_with(c.errorStart)) << c.seed << ": " << result.err;
    // TMPDIR is the directory checked here, so emptiness shows that no temporary key file was made
    // and absent.json was not created.
    EXPECT_TRUE(entriesOf(tmp.path()).empty()) << c.seed;
  }
}

TEST(ClientCommand, AnUnusableTemporaryDirectoryIsReported) {
  RealDaemon daemon;
  // The daemon is never started, and standard error must hold only the temporary-file failure,
  // naming the pattern under the missing directory.
  const std::string seed = daemon.addClient("web-1");
  TempDir parent;
  const std::string missing = parent.file("missing");
  auto result = runProcess({talvexBinary(), "client", "-seed", seed}, {.setEnv = {{"TMPDIR", missing}}});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "error: createtemp " + missing + "/talvex-key-*: no such file or directory\n");
}

TEST(ClientCommand, RunsFromASeedWithoutLeavingTheKeyOnDisk) {
  RealDaemon daemon;
  const std::string seed = daemon.addClient("web-1");
  ASSERT_TRUE(daemon.start()) << daemon.log();
  TempDir elsewhere;
  // -config names a file that does not exist, so this run can only connect by using the seed.
  RunningClient client({"-seed", seed, "-target", "127.0.0.1:9", "-config", elsewhere.file("absent.json")});
  EXPECT_TRUE(daemon.waitForLog("machine \"web-1\" connected from 127.0.0.1:")) << daemon.log();
  EXPECT_TRUE(client.waitForLog("connected to " + daemon.address() + " as \"web-1\", tunnel target 127.0.0.1:9\n"))
      << client.log();
  // The key was read before the first connection; its file is already gone.
  EXPECT_TRUE(entriesOf(client.tmp().path()).empty());
  // The log is read once, after the connected line: the connection must not have ended by then.
  EXPECT_EQ(client.log().find("connection ended"), std::string::npos) << client.log();
}

TEST(ClientCommand, ConfigModeUsesTheFilesTargetAndIgnoresTheOption) {
  RealDaemon daemon;
  const std::string seed = daemon.addClient("web-2");
  ASSERT_TRUE(daemon.start()) << daemon.log();
  TempDir dir;
  // The file says :7 and the option says :9, so the target in the connected line shows which one
  // won.
  const std::string config = writeConfig(dir, seed, "127.0.0.1:7");
  RunningClient client({"-config", config, "-target", "127.0.0.1:9"});
  EXPECT_TRUE(client.waitForLog("connected to " + daemon.address() + " as \"web-2\", tunnel target 127.0.0.1:7\n"))
      << client.log();
  EXPECT_TRUE(daemon.waitForLog("machine \"web-2\" connected from 127.0.0.1:")) << daemon.log();
}

// The waits logged after each failed attempt, in seconds.
std::vector<double> loggedWaits(const std::string& log) {
  std::vector<double> waits;
  const std::string marker = "reconnecting in ";
  for (const std::string& line : base::split(log, "\n")) {
    const size_t at = line.find(marker);
    if (at == std::string::npos) continue;
    // For "reconnecting in 1.25s" the text is "1.25s", and it becomes 1.25 after pop_back.
    std::string text = line.substr(at + marker.size());
    EXPECT_TRUE(text.ends_with("s") && !text.ends_with("ms")) << line;
    text.pop_back();
    waits.push_back(std::stod(text));
    // Millisecond precision: at most three decimals.
    const size_t dot = text.find('.');
    // For "1.25" the dot is at 1 and the size is 4, so 4 - 1 - 1 = 2 decimals, which passes.
    EXPECT_TRUE(dot == std::string::npos || text.size() - dot - 1 <= 3) << line;
  }
  return waits;
}

TEST(ClientCommand, BacksOffWhileTheDaemonIsDown) {
  RealDaemon daemon;  // registered, never started
  const std::string seed = daemon.addClient("web-3");
  TempDir dir;
  // An empty target is written, and the server stays the seed's address of the daemon that never
  // starts.
  const std::string config = writeConfig(dir, seed, "");
  RunningClient client({"-config", config});
  ASSERT_TRUE(client.waitForLog("reconnecting in ", 3)) << client.log();
  const std::string log = client.log();
  EXPECT_NE(log.find("connection ended: dial " + daemon.address() + ": connection refused\n"), std::string::npos) << log;
  const auto waits = loggedWaits(log);
  ASSERT_GE(waits.size(), 3u);
  // Each wait must lie between a base and 1.5 times that base, with the base doubling 1, 2, 4. A
  // second wait of 2.7 passes; 3.2 fails.
  const double low[] = {1, 2, 4}, high[] = {1.5, 3, 6};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_GE(waits[i], low[i]) << log;
    EXPECT_LE(waits[i], high[i]) << log;
  }
}

TEST(ClientCommand, AHandshakeThatNeverFinishesEndsTheAttempt) {
  // A listener that never accepts: the kernel completes the TCP handshake, nobody speaks SSH.
  asio::io_context io;
  // Port 0 lets the system choose one. The acceptor listens but accept is never called.
  asio::ip::tcp::acceptor silent(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::string address = "127.0.0.1:" + std::to_string(silent.local_endpoint().port());
  // This daemon only issues the seed and is never started; the configuration points the client at
  // the silent listener.
  RealDaemon registry;
  const std::string seed = registry.addClient("web-4");
  TempDir dir;
  const std::string config = writeConfig(dir, seed, "", address);
  RunningClient client({"-config", config}, {{"TALVEX_TEST_CLIENT_TIMERS", "300,15000,20000"}});
  EXPECT_TRUE(client.waitForLog("connection ended: ssh: handshake failed: i/o timeout\n")) << client.log();
  // After the timed-out attempt, the first logged wait begins with 1, matching the first backoff
  // range.
  EXPECT_TRUE(client.waitForLog("reconnecting in 1")) << client.log();
}

}  // namespace
}  // namespace talvex::testing
