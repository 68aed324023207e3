// Key pair generation: the two text forms, checked against each other, against the SSH layer's
// parsers and against OpenSSH's own ssh-keygen.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "keys/authorized.h"
#include "keys/generate.h"
#include "ssh/keys/private_key.h"
#include "ssh/keys/signer.h"

namespace talvex::keys {
namespace {

std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

TEST(Generate, PublicLineCarriesTheCommentWhenGiven) {
  const struct {
    std::string comment;
    std::string suffix;
  } cases[] = {{"web-1", " web-1\n"}, {"alice laptop", " alice laptop\n"}, {"", "\n"}};
  for (const auto& c : cases) {
    auto pair = Generate(c.comment);
    ASSERT_TRUE(pair.has_value()) << pair.error().message();
    const std::string& line = pair->publicLine;
    ASSERT_TRUE(line.starts_with("ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAI")) << line;
    ASSERT_TRUE(line.ends_with(c.suffix)) << line;
    // Type, a space, 68 base64 characters for the 51-byte blob, then the suffix.
    EXPECT_EQ(line.size(), 12 + 68 + c.suffix.size()) << line;

    auto set = ParseAuthorized(line, "generated");
    ASSERT_TRUE(set.has_value()) << set.error().message();
    ASSERT_EQ(set->size(), 1u);
    EXPECT_EQ(set->begin()->second.Comment, c.comment);
  }
}

TEST(Generate, PrivateKeyMatchesThePublicLine) {
  auto pair = Generate("web-1");
  ASSERT_TRUE(pair.has_value()) << pair.error().message();
  EXPECT_TRUE(pair->privatePem.starts_with("-----BEGIN OPENSSH PRIVATE KEY-----\n"));
  EXPECT_TRUE(pair->privatePem.ends_with("\n-----END OPENSSH PRIVATE KEY-----\n"));

  auto signer = ssh::parsePrivateKey(pair->privatePem);
  ASSERT_TRUE(signer.has_value()) << signer.error().message();
  auto set = ParseAuthorized(pair->publicLine, "generated");
  ASSERT_TRUE(set.has_value()) << set.error().message();
  EXPECT_EQ(ssh::toText((*signer)->publicKey()->blob()), set->begin()->first);
}

TEST(Generate, EveryCallMakesANewKey) {
  auto a = Generate("x");
  auto b = Generate("x");
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_NE(a->publicLine, b->publicLine);
  EXPECT_NE(a->privatePem, b->privatePem);
}

TEST(Generate, SshKeygenReadsBothForms) {
  std::string pattern = (std::filesystem::temp_directory_path() / "talvex-keygen-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const std::string dir = pattern;
  const std::string keyPath = dir + "/key";

  auto pair = Generate("web-1");
  ASSERT_TRUE(pair.has_value()) << pair.error().message();
  std::ofstream(keyPath, std::ios::binary) << pair->privatePem;
  ::chmod(keyPath.c_str(), 0600);
  std::ofstream(keyPath + ".pub", std::ios::binary) << pair->publicLine;

  // -y derives the public key (with the stored comment) from the private key file.
  EXPECT_EQ(run("ssh-keygen -y -f " + keyPath + " 2>&1"), pair->publicLine);
  // -l fingerprints the public line; the comment comes back at the end.
  const std::string fingerprint = run("ssh-keygen -l -f " + keyPath + ".pub 2>&1");
  EXPECT_TRUE(fingerprint.starts_with("256 SHA256:")) << fingerprint;
  EXPECT_TRUE(fingerprint.ends_with(" web-1 (ED25519)\n")) << fingerprint;
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace talvex::keys
