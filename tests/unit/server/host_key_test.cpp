// The data-directory host key: minted once with the public line beside it, loaded as it is on every
// later call (also when made elsewhere, as RSA PEM by ssh-keygen), and never repaired or replaced.
#include "server/host_key.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "ssh/keys/public_key.h"
#include "support/process.h"

namespace talvex::server {
namespace {

using testing::TempDir;

std::string publicLine(const ssh::SignerPtr& signer) { return ssh::authorizedKeyText(*signer->publicKey()); }

TEST(EnsureHostKey, MintsOnceAndKeepsTheKey) {
  TempDir dir;
  const mode_t saved = ::umask(0);
  auto first = EnsureHostKey(dir.path());
  ::umask(saved);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ((*first)->publicKey()->type(), "ssh-ed25519");
  EXPECT_EQ(testing::fileMode(dir.file("host_key")), 0600);
  EXPECT_EQ(testing::fileMode(dir.file("host_key.pub")), 0644);
  EXPECT_EQ(testing::readWholeFile(dir.file("host_key.pub")), publicLine(*first) + "\n");
  EXPECT_NE(testing::readWholeFile(dir.file("host_key")).find("BEGIN OPENSSH PRIVATE KEY"), std::string::npos);

  auto second = EnsureHostKey(dir.path());
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_EQ(publicLine(*second), publicLine(*first));
}

TEST(EnsureHostKey, LoadsWithoutThePublicLine) {
  TempDir dir;
  auto minted = EnsureHostKey(dir.path());
  ASSERT_TRUE(minted.has_value()) << minted.error().message();
  ASSERT_EQ(::unlink(dir.file("host_key.pub").c_str()), 0);
  auto loaded = EnsureHostKey(dir.path());
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  EXPECT_EQ(publicLine(*loaded), publicLine(*minted));
  EXPECT_EQ(testing::fileMode(dir.file("host_key.pub")), -1);
}

TEST(EnsureHostKey, LoadsAnRsaPemKeyMadeElsewhere) {
  TempDir dir;
  auto made = testing::runProcess(
      {"ssh-keygen", "-q", "-t", "rsa", "-b", "2048", "-m", "PEM", "-N", "", "-C", "", "-f", dir.file("host_key")});
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string expected = testing::readWholeFile(dir.file("host_key.pub"));
  auto loaded = EnsureHostKey(dir.path());
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  EXPECT_EQ(publicLine(*loaded), expected.substr(0, expected.find_last_not_of(" \n") + 1));
}

TEST(EnsureHostKey, NeverRepairsABrokenKey) {
  const std::string contents[] = {"", "not a key\n",
                                  "-----BEGIN OPENSSH PRIVATE KEY-----\nAAAA\n-----END OPENSSH PRIVATE KEY-----\n"};
  for (const std::string& content : contents) {
    TempDir dir;
    testing::writeWholeFile(dir.file("host_key"), content);
    auto loaded = EnsureHostKey(dir.path());
    EXPECT_FALSE(loaded.has_value()) << content;
    EXPECT_EQ(testing::readWholeFile(dir.file("host_key")), content);
    EXPECT_EQ(testing::fileMode(dir.file("host_key.pub")), -1) << content;
  }
}

TEST(EnsureHostKey, MissingDirectoryIsNotCreated) {
  TempDir dir;
  auto loaded = EnsureHostKey(dir.file("absent"));
  ASSERT_FALSE(loaded.has_value());
  EXPECT_TRUE(loaded.error().message().starts_with("writing host key: ")) << loaded.error().message();
  EXPECT_EQ(testing::fileMode(dir.file("absent")), -1);
}

}  // namespace
}  // namespace talvex::server
