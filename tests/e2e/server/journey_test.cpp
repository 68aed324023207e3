// The whole journey with real programs only: `talvex server`, a machine running `talvex client`
// from an `add-client` seed with an OpenSSH sshd as its tunnel target, and an admin using stock
// OpenSSH through the daemon with ProxyJump — a command, then scp, sftp and rsync moving a 64 MiB
// file both ways, compared byte for byte.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "e2e/server/fleet.h"
#include "support/openssh.h"

namespace talvex::testing {
namespace {

// Fills 8-byte words from a generator seeded with `seed`, so equal seeds give equal bytes. Any
// tail shorter than 8 bytes stays zero: size 10 leaves bytes 8 and 9 zero.
std::string randomBytes(size_t size, uint64_t seed) {
  std::mt19937_64 random(seed);
  std::string bytes(size, '\0');
  for (size_t i = 0; i + 8 <= size; i += 8) {
    uint64_t word = random();
    std::memcpy(bytes.data() + i, &word, 8);
  }
  return bytes;
}

// Members are destroyed in reverse order: client_ first, then target_, then daemon_, and keys_
// last.
class Journey : public ::testing::Test {
 protected:
  // The same admin key is authorized both at the daemon, for the jump, and at the target sshd, for
  // the final login.
  void SetUp() override {
    generateKeyFile(keys_.file("admin"), "ed25519", 0, "alice");
    writeWholeFile(daemon_.data().file("authorized_admins"), publicKeyText(keys_.file("admin")) + "\n");
    ASSERT_TRUE(daemon_.start()) << daemon_.log();
    target_ = std::make_unique<TargetSshd>(publicKeyText(keys_.file("admin")) + "\n");
  }

  // Enrolls web-1 with add-client and starts its tunnel client towards `target`.
  void startMachine(const std::string& target) {
    // Both logs must confirm the connection before an admin can reach web-1: the daemon's
    // registration and the client's own report with its target.
    client_ = std::make_unique<TunnelClient>(addClientSeed(daemon_, "web-1"), target);
    ASSERT_TRUE(daemon_.waitForLog("machine \"web-1\" connected from 127.0.0.1:")) << daemon_.log() << client_->log();
    ASSERT_TRUE(client_->waitForLog("connected to " + daemon_.address() + " as \"web-1\", tunnel target " + target))
        << client_->log();
  }

  // Trusts the target sshd's host key under the name web-1, because that is the name ssh checks at
  // the end of the jump.
  AdminSsh admin() const { return AdminSsh(daemon_, keys_.file("admin"), target_->hostKeyText(), {"web-1"}); }

  TempDir keys_;
  Daemon daemon_;
  std::unique_ptr<TargetSshd> target_;
  std::unique_ptr<TunnelClient> client_;
};

TEST_F(Journey, SshScpSftpAndRsyncReachTheMachinesSshdThroughTheJump) {
  startMachine(target_->address());
  AdminSsh ssh = admin();
  // The single quotes around the command keep $(hostname) and $(id -un) for the remote shell to
  // expand.
  auto command = ssh.ssh({"web-1", "echo reached $(hostname) as $(id -un)"});
  ASSERT_EQ(command.status, 0) << command.err << target_->log() << daemon_.log();
  EXPECT_EQ(command.out.rfind("reached ", 0), 0u) << command.out;
  EXPECT_NE(command.out.find(" as " + currentUser()), std::string::npos) << command.out;
  EXPECT_TRUE(daemon_.waitForLog("jump: talvex (key \"alice\", from 127.0.0.1:")) << daemon_.log();

  TempDir files;
  const std::string original = randomBytes(64 * 1024 * 1024, 7);
  writeWholeFile(files.file("original"), original);
  struct Copy {
    std::string tool;
    std::vector<std::string> upload, download;
  };
  // The target sshd runs on this host as this user, so remote paths under files.path() land in the
  // local temporary directory, and the comparisons at the end read them directly.
  const std::string remote = "web-1:" + files.path() + "/";
  const std::vector<Copy> copies = {
      {"scp", {"-q", files.file("original"), remote + "by-scp"}, {"-q", remote + "by-scp", files.file("scp-back")}},
      {"rsync",
       {"-a", files.file("original"), remote + "by-rsync"},
       {"-a", remote + "by-rsync", files.file("rsync-back")}},
  };
  // Each upload runs before its download, because the download fetches the uploaded copy.
  for (const auto& copy : copies) {
    auto up = ssh.tool(copy.tool, copy.upload);
    ASSERT_EQ(up.status, 0) << copy.tool << ": " << up.err;
    auto down = ssh.tool(copy.tool, copy.download);
    ASSERT_EQ(down.status, 0) << copy.tool << ": " << down.err;
  }
  // "-b -" makes sftp read its batch from standard input, so the put and the get run in one
  // session.
  auto sftp = ssh.tool("sftp", {"-q", "-b", "-", "web-1"},
                       "put " + files.file("original") + " " + files.file("by-sftp") + "\nget " + files.file("by-sftp") +
                           " " + files.file("sftp-back") + "\n");
  ASSERT_EQ(sftp.status, 0) << sftp.err;
  for (const char* name : {"by-scp", "scp-back", "by-rsync", "rsync-back", "by-sftp", "sftp-back"}) {
    EXPECT_TRUE(readWholeFile(files.file(name)) == original) << name << " differs from the original";
  }
}

TEST_F(Journey, AMachineWhoseTargetIsDownRefusesTheTunnelWithItsDialError) {
  // Nothing is started on this port, so the tunnel client's dial to its target is refused.
  const std::string closed = "127.0.0.1:" + std::to_string(freeTcpPort());
  startMachine(closed);
  auto run = admin().ssh({"web-1", "true"});
  // 255 is the status ssh exits with on its own errors, here the refused tunnel open.
  EXPECT_EQ(run.status, 255);
  EXPECT_NE(run.err.find("tunnel to \"web-1\" failed: "), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("dial " + closed), std::string::npos) << run.err;
}

}  // namespace
}  // namespace talvex::testing
