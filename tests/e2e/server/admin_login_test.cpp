// Admins logging in with OpenSSH's ssh: keys from authorized_admins (read afresh at every login)
// or from the environment, and the daemon's host identity from the data directory or from
// `talvex keygen` output in the environment. The proof of login is ssh's own "Authenticated" line
// and the machine list the admin's `list` command prints.
#include <gtest/gtest.h>

#include "e2e/server/daemon.h"
#include "support/openssh.h"

namespace talvex::testing {
namespace {

constexpr const char* kAuthenticated = "Authenticated to 127.0.0.1";

// ssh logged in and ran `list` in a session.
void expectLoggedInAndListed(const ProcessResult& ssh) {
  EXPECT_NE(ssh.err.find(kAuthenticated), std::string::npos) << ssh.err;
  EXPECT_EQ(ssh.out, "no machines connected\n") << ssh.err;
  EXPECT_EQ(ssh.status, 0) << ssh.err;
}

TEST(AdminLogin, KeysAreReadAfreshAtEveryLogin) {
  Daemon daemon;
  TempDir keys;
  generateKeyFile(keys.file("alice"), "ed25519", 0, "alice");
  ASSERT_TRUE(daemon.start()) << daemon.log();
  EXPECT_TRUE(daemon.waitForLog("talvex server listening on " + daemon.address()));
  EXPECT_TRUE(daemon.waitForLog("host key fingerprint: " + fingerprintOf(daemon.data().file("host_key"))));

  auto refused = runSsh(daemon, keys.file("alice"), "anyone");
  EXPECT_EQ(refused.err.find(kAuthenticated), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find("Permission denied (publickey)"), std::string::npos) << refused.err;
  ASSERT_TRUE(daemon.waitForLog("unknown key " + fingerprintOf(keys.file("alice"))));
  EXPECT_NE(daemon.log().find("handshake from 127.0.0.1:"), std::string::npos) << daemon.log();

  // Added while the daemon runs, the key counts from the next login on.
  writeWholeFile(daemon.data().file("authorized_admins"), publicKeyText(keys.file("alice")) + "\n");
  expectLoggedInAndListed(runSsh(daemon, keys.file("alice"), "anyone"));
  EXPECT_EQ(occurrences(daemon.log(), "failed:"), 1) << daemon.log();
}

TEST(AdminLogin, DeclaredKeysReplaceTheFile) {
  TempDir keys;
  generateKeyFile(keys.file("listed"), "ed25519", 0, "listed");
  generateKeyFile(keys.file("named"), "ecdsa", 0, "named");
  generateKeyFile(keys.file("filed"), "ed25519", 0, "filed");
  const std::string namedKey = publicKeyText(keys.file("named"));
  Daemon daemon;
  writeWholeFile(daemon.data().file("authorized_admins"), publicKeyText(keys.file("filed")) + "\n");
  ASSERT_TRUE(daemon.start({{"TALVEX_ADMINS", publicKeyText(keys.file("listed"))},
                            {"TALVEX_ADMIN_BOB", namedKey.substr(0, namedKey.rfind(' '))}}))
      << daemon.log();
  EXPECT_TRUE(daemon.waitForLog("2 admin key(s) declared in environment; authorized_admins file is ignored"));

  expectLoggedInAndListed(runSsh(daemon, keys.file("listed")));
  expectLoggedInAndListed(runSsh(daemon, keys.file("named")));
  auto filed = runSsh(daemon, keys.file("filed"));
  EXPECT_EQ(filed.err.find(kAuthenticated), std::string::npos) << filed.err;
  EXPECT_TRUE(daemon.waitForLog("unknown key " + fingerprintOf(keys.file("filed"))));
}

TEST(AdminLogin, HostIdentityFromKeygenOutput) {
  auto keygen = runProcess({talvexBinary(), "keygen"});
  ASSERT_EQ(keygen.status, 0) << keygen.err;
  auto after = [&](const std::string& prefix, char end) {
    size_t at = keygen.out.find(prefix);
    EXPECT_NE(at, std::string::npos) << keygen.out;
    at += prefix.size();
    return keygen.out.substr(at, keygen.out.find(end, at) - at);
  };
  const std::string privateKey = after("TALVEX_HOST_KEY=", '\n');
  const std::string publicKey = after("TALVEX_HOST_PUBKEY: \"", '"');
  const std::string fingerprint = after("fingerprint: ", '\n');

  TempDir keys;
  generateKeyFile(keys.file("admin"), "ed25519", 0, "ops");
  Daemon daemon;
  writeWholeFile(daemon.data().file("authorized_admins"), publicKeyText(keys.file("admin")) + "\n");
  ASSERT_TRUE(daemon.start({{"TALVEX_HOST_KEY", privateKey}, {"TALVEX_HOST_PUBKEY", publicKey}})) << daemon.log();
  EXPECT_TRUE(daemon.waitForLog("host key fingerprint: " + fingerprint));
  // ssh checks the host key against the pinned public line.
  expectLoggedInAndListed(runSsh(daemon, keys.file("admin")));
}

}  // namespace
}  // namespace talvex::testing
