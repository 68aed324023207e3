// keygen and show-host-key through the real binary, checked against OpenSSH's ssh-keygen: the keys we
// print are keys OpenSSH reads, with the fingerprints OpenSSH computes.
#include <filesystem>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "support/process.h"

namespace talvex {
namespace {

using namespace testing;

// Returns the rest of the line after the first occurrence of prefix, or an empty string when
// prefix is absent; on a last line without a newline, find gives npos and substr takes everything
// to the end. E.g. text "a: x\nb" with prefix "a: " gives "x".
std::string lineAfter(const std::string& text, const std::string& prefix) {
  size_t at = text.find(prefix);
  if (at == std::string::npos) return "";
  at += prefix.size();
  return text.substr(at, text.find('\n', at) - at);
}

// What ssh-keygen says a private key's public half is, and its fingerprint.
std::pair<std::string, std::string> opensshView(const std::string& privateKeyPath) {
  auto pub = runProcess({"ssh-keygen", "-y", "-f", privateKeyPath});
  auto fp = runProcess({"ssh-keygen", "-l", "-E", "sha256", "-f", privateKeyPath});
  EXPECT_EQ(pub.status, 0) << pub.err;
  EXPECT_EQ(fp.status, 0) << fp.err;
  // ssh-keygen -l prints bit count, fingerprint, comment and key type separated by spaces; these
  // two steps keep the second field.
  std::string fingerprint = fp.out.substr(fp.out.find(' ') + 1);
  fingerprint = fingerprint.substr(0, fingerprint.find(' '));
  return {pub.out, fingerprint};
}

TEST(Keygen, PrintsAnIdentityOpenSSHAccepts) {
  TempDir cwd;
  // Running inside an empty temporary directory lets the test check afterwards that keygen wrote
  // nothing there.
  auto result = runProcess({talvexBinary(), "keygen", "-comment", "ops host"}, {.workingDirectory = cwd.path()});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  const std::string publicLine = lineAfter(result.out, "  TALVEX_HOST_PUBKEY: \"");
  ASSERT_TRUE(publicLine.ends_with(" ops host\"")) << result.out;
  // Drops the closing quote that lineAfter keeps.
  const std::string pub = publicLine.substr(0, publicLine.size() - 1);
  const std::string fingerprint = lineAfter(result.out, "fingerprint: ");
  const std::string encodedKey = lineAfter(result.out, "  TALVEX_HOST_KEY=");

  const std::string expected = "fingerprint: " + fingerprint + "\n\n" +
                               "Pin in the compose file (public \xE2\x80\x94 safe for git):\n\n" +
                               "  TALVEX_HOST_PUBKEY: \"" + pub + "\"\n\n" +
                               "Set as a deployment env var (SECRET \xE2\x80\x94 Portainer stack env, never git):\n\n" +
                               "  TALVEX_HOST_KEY=" + encodedKey + "\n\n" + "Machines enroll with:  -host-key '" + pub +
                               "'\n";
  EXPECT_EQ(result.out, expected);

  // The printed secret is the base64 of the private key file; decoding it and handing it to
  // ssh-keygen proves the public line and fingerprint match what OpenSSH derives.
  auto pem = base::base64Decode(encodedKey, false);
  ASSERT_TRUE(pem.has_value());
  const std::string keyPath = cwd.file("key");
  writeWholeFile(keyPath, std::string(pem->begin(), pem->end()));
  auto [opensshPublic, opensshFingerprint] = opensshView(keyPath);
  EXPECT_EQ(opensshPublic, pub + "\n");
  EXPECT_EQ(opensshFingerprint, fingerprint);

  std::filesystem::remove(keyPath);
  EXPECT_TRUE(std::filesystem::is_empty(cwd.path())) << "keygen must not create files";
  // A second run must mint a different key and use the default comment.
  auto second = runProcess({talvexBinary(), "keygen"});
  EXPECT_NE(lineAfter(second.out, "fingerprint: "), fingerprint);
  EXPECT_TRUE(lineAfter(second.out, "  TALVEX_HOST_PUBKEY: \"").ends_with(" talvex-host-key\""));
}

TEST(Keygen, EmptyCommentLeavesNoCommentPart) {
  auto result = runProcess({talvexBinary(), "keygen", "-comment="});
  ASSERT_EQ(result.status, 0);
  const std::string pub = lineAfter(result.out, "  TALVEX_HOST_PUBKEY: \"");
  // Type and base64 body are separated by one space; any comment would add a second.
  EXPECT_EQ(std::count(pub.begin(), pub.end(), ' '), 1) << pub;
}

TEST(ShowHostKey, MintsOnceThenPrintsTheSameKey) {
  TempDir data;
  // The shell clears the umask so the file modes checked below are the ones the program sets
  // itself; $0 and $1 carry the binary and data path, and the trailing extra argument must not
  // cause a failure.
  auto first = runProcess({"sh", "-c", "umask 0; exec \"$0\" show-host-key -data \"$1\" extra", talvexBinary(), data.path()});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(fileMode(data.file("host_key")), 0600);
  EXPECT_EQ(fileMode(data.file("host_key.pub")), 0644);
  auto [opensshPublic, opensshFingerprint] = opensshView(data.file("host_key"));
  // OpenSSH's public line carries the key's comment; ours has none.
  const std::string keyText = opensshPublic.substr(0, opensshPublic.rfind(' '));
  EXPECT_EQ(opensshPublic, keyText + " talvex-host-key\n");
  EXPECT_EQ(first.out, keyText + "\nfingerprint: " + opensshFingerprint + "\n");
  EXPECT_EQ(readWholeFile(data.file("host_key.pub")), keyText + "\n");

  // A second run finds the stored key and must print identical output instead of minting a new
  // one.
  auto second = runProcess({talvexBinary(), "show-host-key", "-data", data.path()});
  EXPECT_EQ(second.out, first.out);
}

TEST(ShowHostKey, LoadsKeysMadeElsewhereAndNeverRepairsBrokenOnes) {
  TempDir data;
  auto made = runProcess({"ssh-keygen", "-q", "-t", "rsa", "-b", "2048", "-m", "PEM", "-N", "", "-f", data.file("host_key")});
  ASSERT_EQ(made.status, 0) << made.err;
  // With the .pub file gone, the key must still load from the private key alone, and show-host-key
  // must not write the .pub back.
  std::filesystem::remove(data.file("host_key.pub"));
  auto shown = runProcess({talvexBinary(), "show-host-key", "-data", data.path()});
  ASSERT_EQ(shown.status, 0) << shown.err;
  EXPECT_TRUE(shown.out.starts_with("ssh-rsa AAAA")) << shown.out;
  EXPECT_FALSE(std::filesystem::exists(data.file("host_key.pub")));

  TempDir broken;
  // An empty host_key is a load error: the command fails with status 1 and leaves the file
  // untouched rather than replacing it.
  writeWholeFile(broken.file("host_key"), "");
  auto failed = runProcess({talvexBinary(), "show-host-key", "-data", broken.path()});
  EXPECT_EQ(failed.status, 1);
  EXPECT_TRUE(failed.err.starts_with("error: ")) << failed.err;
  EXPECT_EQ(readWholeFile(broken.file("host_key")), "");

  // A passphrase-protected key is refused with a message naming the passphrase.
  auto encrypted = runProcess({"ssh-keygen", "-q", "-t", "ed25519", "-N", "secret", "-f", broken.file("host_key2")});
  ASSERT_EQ(encrypted.status, 0);
  std::filesystem::rename(broken.file("host_key2"), broken.file("host_key"));
  auto refused = runProcess({talvexBinary(), "show-host-key", "-data", broken.path()});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("passphrase"), std::string::npos) << refused.err;
}

TEST(ShowHostKey, MissingDataDirectoryIsAWriteError) {
  TempDir parent;
  // The data directory does not exist; the failure is reported as a host-key write error carrying
  // the system's error text.
  auto result = runProcess({talvexBinary(), "show-host-key", "-data", parent.file("missing")});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_TRUE(result.err.starts_with("error: writing host key: ")) << result.err;
  EXPECT_NE(result.err.find("no such file or directory"), std::string::npos) << result.err;
}

TEST(ShowHostKey, ConcurrentMintingYieldsOneIdentity) {
  // Several processes racing on an empty data directory must all print the key that ended up on disk.
  for (int round = 0; round < 5; ++round) {
    TempDir data;
    // Four background copies each write their stdout to out1..out4, and wait lets all of them
    // finish before the checks.
    std::string script = "for i in 1 2 3 4; do \"$0\" show-host-key -data \"$1\" > \"$1/out$i\" & done; wait";
    auto raced = runProcess({"sh", "-c", script, talvexBinary(), data.path()});
    ASSERT_EQ(raced.status, 0);
    // A final run prints whichever key ended up on disk; every racer must have printed that same
    // text.
    auto final = runProcess({talvexBinary(), "show-host-key", "-data", data.path()});
    for (int i = 1; i <= 4; ++i) {
      EXPECT_EQ(readWholeFile(data.file("out" + std::to_string(i))), final.out);
    }
  }
}

}  // namespace
}  // namespace talvex
