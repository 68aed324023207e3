// add-client and add-admin through the real binary: exact texts, the files they append to and their
// modes, the seed they print, and that they never lose a line to a concurrent rewrite.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "seed/seed.h"
#include "support/process.h"

namespace talvex {
namespace {

using namespace testing;

// Runs add-client against the given data directory; TALVEX_PUBLIC_ADDR is removed from the
// inherited environment so the server address comes only from -server or a case's env.
ProcessResult addClient(const TempDir& data, std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
  args.insert(args.begin(), {talvexBinary(), "add-client", "-data", data.path()});
  return runProcess(args, {.setEnv = env, .unsetEnv = {"TALVEX_PUBLIC_ADDR"}});
}

// First line of ssh-keygen -y output: the public key line derived from a private key file.
std::string publicKeyOf(const std::string& privateKeyPath) {
  auto pub = runProcess({"ssh-keygen", "-y", "-f", privateKeyPath});
  EXPECT_EQ(pub.status, 0) << pub.err;
  return pub.out.substr(0, pub.out.find('\n'));
}

TEST(AddClient, RegistersAMachineAndPrintsItsSeed) {
  TempDir data;
  // umask is cleared so the modes checked below are the program's own; the mixed-case name Web-1
  // must be stored and printed as web-1.
  auto result = runProcess({"sh", "-c", "umask 0; exec \"$0\" add-client -data \"$1\" -server h.example:2222 Web-1",
                            talvexBinary(), data.path()});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(fileMode(data.file("authorized_clients")), 0600);
  // Registering a machine also mints the daemon host key, whose public half goes into the seed.
  EXPECT_EQ(fileMode(data.file("host_key")), 0600);
  EXPECT_EQ(fileMode(data.file("host_key.pub")), 0644);

  const std::string clients = readWholeFile(data.file("authorized_clients"));
  ASSERT_TRUE(clients.starts_with("ssh-ed25519 ") && clients.ends_with(" web-1\n")) << clients;
  // The stored line without its newline is the key and comment, reused in the expected text.
  const std::string publicLine = clients.substr(0, clients.size() - 1);

  const std::string seedStart = "  talvex enroll '";
  size_t at = result.out.find(seedStart);
  ASSERT_NE(at, std::string::npos);
  // Takes the text between the opening quote after "talvex enroll" and the next single quote.
  const std::string seedText = result.out.substr(at + seedStart.size(), result.out.find('\'', at + seedStart.size()) - at - seedStart.size());
  EXPECT_TRUE(seedText.starts_with("TALVEX1:eyJuYW1lIjoid2ViLTEi")) << seedText;

  // In the compose variable name, the machine web-1 appears as WEB_1.
  const std::string expected = "registered machine \"web-1\"\n\n"
                               "Run ON web-1, as root (treat the seed as a secret \xE2\x80\x94 it contains the machine's "
                               "private key):\n\n" +
                               seedStart + seedText + "'\n\n" +
                               "Static deployments: declare it in the compose environment instead (file entry is then "
                               "ignored):\n\n"
                               "  TALVEX_CLIENT_WEB_1: \"" +
                               publicLine + "\"\n";
  EXPECT_EQ(result.out, expected);

  // Decoding the seed back checks every field: name, the -server address, the daemon's public host
  // key line, and a private key whose public half is the line stored in authorized_clients.
  auto seed = seed::Decode(seedText);
  ASSERT_TRUE(seed.has_value()) << seed.error().message();
  EXPECT_EQ(seed->Name, "web-1");
  EXPECT_EQ(seed->Server, "h.example:2222");
  const std::string hostPub = readWholeFile(data.file("host_key.pub"));
  EXPECT_EQ(seed->ServerHostKey + "\n", hostPub);
  writeWholeFile(data.file("machine_key"), seed->PrivateKey);
  EXPECT_EQ(publicKeyOf(data.file("machine_key")) , publicLine);
}

TEST(AddClient, RefusesBadInvocationsBeforeTouchingFiles) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string error;
  };
  const std::string usage = "usage: talvex add-client -server HOST:PORT NAME";
  // Cases, in order: no name; name placed before -server, leaving three positional words; two
  // names; 33 characters, one past the limit; a leading dash after --; an underscore; and no
  // server address.
  const Case cases[] = {
      {{}, {}, usage},
      {{"Web-1", "-server", "h:2222"}, {}, usage},
      {{"-server", "h:2222", "a", "b"}, {}, usage},
      {{"-server", "h:2222", std::string(33, 'a')}, {}, "invalid name \"" + std::string(33, 'a') + "\" (lowercase letters, digits, dashes, max 32 chars)"},
      {{"-server", "h:2222", "--", "-web"}, {}, "invalid name \"-web\" (lowercase letters, digits, dashes, max 32 chars)"},
      {{"-server", "h:2222", "web_1"}, {}, "invalid name \"web_1\" (lowercase letters, digits, dashes, max 32 chars)"},
      {{"web-1"}, {}, "-server (or TALVEX_PUBLIC_ADDR) is required: the address clients will dial"},
  };
  for (const auto& c : cases) {
    TempDir data;
    auto result = addClient(data, c.args, c.env);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "error: " + c.error + "\n");
    // Each refusal must leave the data directory empty, so no key or file is created before
    // validation.
    EXPECT_TRUE(std::filesystem::is_empty(data.path())) << c.error;
  }
}

TEST(AddClient, NamesAreUniqueRegardlessOfCase) {
  TempDir data;
  // 32 characters is the longest accepted name.
  ASSERT_EQ(addClient(data, {"-server", "h:1", std::string(32, 'x')}).status, 0);
  // The address may instead come from TALVEX_PUBLIC_ADDR.
  auto viaEnv = addClient(data, {"db-1"}, {{"TALVEX_PUBLIC_ADDR", "env.example:2222"}});
  ASSERT_EQ(viaEnv.status, 0) << viaEnv.err;
  const std::string before = readWholeFile(data.file("authorized_clients"));

  // DB-1 is lowercased before the check, so it collides with db-1 and the file is left
  // byte-for-byte unchanged.
  auto again = addClient(data, {"-server", "h:1", "DB-1"});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err,
            "error: machine \"db-1\" already registered; pick another name or remove its line from authorized_clients\n");
  EXPECT_EQ(readWholeFile(data.file("authorized_clients")), before);

  // A line without a comment blocks no name; a broken line stops the command with the loader's error.
  writeWholeFile(data.file("authorized_clients"), before + publicKeyOf(data.file("host_key")) + "\n");
  EXPECT_EQ(addClient(data, {"-server", "h:1", "web"}).status, 0);
  writeWholeFile(data.file("authorized_clients"), "# fleet\n\nssh-ed25519\n");
  auto broken = addClient(data, {"-server", "h:1", "web-2"});
  EXPECT_EQ(broken.status, 1);
  EXPECT_TRUE(broken.err.starts_with("error: " + data.file("authorized_clients") + ":3: ")) << broken.err;
}

TEST(AddClient, WaitsForTheDataDirectoryLock) {
  // A daemon rewriting authorized_clients holds the data directory's lock; an append must wait for it
  // instead of landing in the file that is about to be replaced.
  TempDir data;
  // Holds an exclusive flock on the data directory itself, as a daemon rewriting the file would.
  int fd = ::open(data.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  pid_t child = fork();
  if (child == 0) {
    execl(talvexBinary().c_str(), "talvex", "add-client", "-data", data.path().c_str(), "-server", "h:1", "late",
          static_cast<char*>(nullptr));
    // Reached only if exec fails; _exit skips the test framework's cleanup in the forked copy.
    _exit(127);
  }
  // While the lock is held, the child must not have created authorized_clients after 300 ms.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(std::filesystem::exists(data.file("authorized_clients")));
  ::flock(fd, LOCK_UN);
  ::close(fd);
  int status = 0;
  // Once the lock is released, the blocked child proceeds, exits 0 and appends its line.
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(readWholeFile(data.file("authorized_clients")).ends_with(" late\n"));
}

TEST(AddAdmin, AppendsKeyLinesFromArgumentsAndFiles) {
  TempDir data;
  ASSERT_EQ(runProcess({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "alice laptop", "-f", data.file("alice")}).status, 0);
  const std::string alice = readWholeFile(data.file("alice.pub"));
  const std::string aliceLine = alice.substr(0, alice.size() - 1);
  auto fingerprint = runProcess({"ssh-keygen", "-l", "-E", "sha256", "-f", data.file("alice.pub")});
  // The fingerprint is the field between the first and second spaces of ssh-keygen -l output.
  const std::string fp = fingerprint.out.substr(fingerprint.out.find(' ') + 1, fingerprint.out.find(' ', fingerprint.out.find(' ') + 1) - fingerprint.out.find(' ') - 1);

  // Given a path, add-admin reads the key line from that .pub file; umask 0 makes the 0600 mode
  // below the program's own.
  auto fromFile = runProcess({"sh", "-c", "umask 0; exec \"$0\" add-admin -data \"$1\" \"$1/alice.pub\"", talvexBinary(), data.path()});
  ASSERT_EQ(fromFile.status, 0) << fromFile.err;
  auto hostFp = runProcess({"ssh-keygen", "-l", "-E", "sha256", "-f", data.file("host_key")});
  // add-admin left a host_key in the data directory, and its output must report that key's
  // fingerprint.
  const std::string hostFingerprint = hostFp.out.substr(hostFp.out.find(' ') + 1, hostFp.out.find(' ', hostFp.out.find(' ') + 1) - hostFp.out.find(' ') - 1);
  EXPECT_EQ(fromFile.out, "admin key added: " + fp + " alice laptop\ndaemon host key (verify on first connect): " + hostFingerprint + "\n");
  EXPECT_EQ(fileMode(data.file("authorized_admins")), 0600);

  // -allow prefixes the stored line with an allow option; the same key may be added twice, giving
  // two lines.
  auto restricted = runProcess({talvexBinary(), "add-admin", "-data", data.path(), "-allow", "pellam,web-*", aliceLine});
  ASSERT_EQ(restricted.status, 0) << restricted.err;
  EXPECT_EQ(readWholeFile(data.file("authorized_admins")),
            aliceLine + "\n" + "allow=\"pellam,web-*\" " + aliceLine + "\n");

  // Without a comment the line still prints, leaving a space before the line feed.
  const std::string bare = aliceLine.substr(0, aliceLine.find(" alice"));
  auto noComment = runProcess({talvexBinary(), "add-admin", "-data", data.path(), bare});
  EXPECT_TRUE(noComment.out.starts_with("admin key added: " + fp + " \n")) << noComment.out;
}

TEST(AddAdmin, ReportsUnusableKeysAndSurvivesABrokenHostKey) {
  TempDir data;
  struct Case {
    std::vector<std::string> args;
    std::string errorPrefix;
  };
  // No argument, a missing file and an undecodable key each fail with status 1; the missing-file
  // message includes the system error.
  const Case cases[] = {
      {{}, "error: usage: talvex add-admin [-allow 'pellam,web-*'] 'ssh-ed25519 AAAA... comment' (or a path to a .pub file)\n"},
      {{data.file("nope.pub")}, "error: \"" + data.file("nope.pub") + "\" is neither a key line nor a readable file: open " + data.file("nope.pub") + ": no such file or directory\n"},
      {{"ssh-ed25519 notbase64 x"}, "error: invalid public key: "},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {talvexBinary(), "add-admin", "-data", data.path()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto result = runProcess(args);
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(result.err.starts_with(c.errorPrefix)) << result.err;
  }
  EXPECT_FALSE(std::filesystem::exists(data.file("authorized_admins")));

  // With an unreadable host_key, add-admin still adds the key and simply omits the host-key
  // fingerprint line.
  writeWholeFile(data.file("host_key"), "not a key");
  ASSERT_EQ(runProcess({"ssh-keygen", "-q", "-t", "ecdsa", "-N", "", "-C", "bob", "-f", data.file("bob")}).status, 0);
  auto added = runProcess({talvexBinary(), "add-admin", "-data", data.path(), data.file("bob.pub")});
  EXPECT_EQ(added.status, 0);
  EXPECT_TRUE(added.out.starts_with("admin key added: SHA256:"));
  EXPECT_EQ(added.out.find("daemon host key"), std::string::npos);
}

}  // namespace
}  // namespace talvex
