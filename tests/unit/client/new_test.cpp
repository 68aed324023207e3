// Building a client: what New keeps, and the exact errors for an unreadable key file, a file that
// holds no usable private key, and an unusable host key line.
#include <gtest/gtest.h>

#include "client/client.h"
#include "keys/generate.h"
#include "ssh/keys/authorized_key.h"
#include "support/process.h"

namespace talvex::client {
namespace {

using testing::TempDir;
using testing::writeWholeFile;

// The fixture makes a machine key pair and a daemon key pair, writes the machine's private PEM to
// "key" in a temporary directory, and keeps the daemon's public line as the host key line.
class NewClient : public ::testing::Test {
 protected:
  void SetUp() override {
    auto machine = keys::Generate("web-1");
    ASSERT_TRUE(machine.has_value());
    machine_ = *machine;
    auto daemon = keys::Generate("daemon");
    ASSERT_TRUE(daemon.has_value());
    // Cutting at the last space drops the trailing comment, so "type base64 comment" becomes "type
    // base64".
    hostLine_ = daemon->publicLine.substr(0, daemon->publicLine.find_last_of(' '));
    keyPath_ = dir_.file("key");
    writeWholeFile(keyPath_, machine_.privatePem);
  }

  TempDir dir_;
  keys::KeyPair machine_;
  std::string hostLine_;
  std::string keyPath_;
};

TEST_F(NewClient, KeepsTheFiveTextsAndTheParsedKeys) {
  // Options and a comment on the host key line are allowed and ignored.
  const std::string line = "restrict,from=\"10.0.0.1\" " + hostLine_ + " the daemon";
  // New takes the name, server, host key line, key path and target in that order. cfg keeps the
  // host line exactly as given, options and comment included, while hostKey holds the parsed key,
  // which prints back as type and base64 only. The signer's public blob must equal the one parsed
  // from the machine's public line, which shows the PEM was loaded.
  auto client = New("web-1", "relay.example:2222", line, keyPath_, "127.0.0.1:8022");
  ASSERT_TRUE(client.has_value()) << client.error().message();
  const Client& c = **client;
  EXPECT_EQ(c.cfg.Name, "web-1");
  EXPECT_EQ(c.cfg.Server, "relay.example:2222");
  EXPECT_EQ(c.cfg.ServerHostKey, line);
  EXPECT_EQ(c.cfg.KeyPath, keyPath_);
  EXPECT_EQ(c.cfg.Target, "127.0.0.1:8022");
  EXPECT_EQ(ssh::authorizedKeyText(*c.hostKey), hostLine_);
  auto machinePublic = ssh::parseAuthorizedKey(machine_.publicLine);
  ASSERT_TRUE(machinePublic.has_value());
  EXPECT_EQ(c.signer->publicKey()->blob(), machinePublic->key->blob());
}

// A failure to open gives "open PATH: ..." and a directory gives "read PATH: is a directory". A
// readable file with no private key, a public key file included, gives "PATH: ssh: no key found".
// Host line errors get the prefix "server host key: " before the parser's own message, and with
// both inputs bad only the key file is reported.
TEST_F(NewClient, ReportsUnusableKeysAndHostKeyLines) {
  writeWholeFile(dir_.file("not-a-key"), "hello\n");
  writeWholeFile(dir_.file("public-key"), machine_.publicLine);
  struct Case {
    std::string keyPath;
    std::string hostLine;
    std::string error;
  };
  const Case cases[] = {
      {dir_.file("missing"), hostLine_, "open " + dir_.file("missing") + ": no such file or directory"},
      {dir_.path(), hostLine_, "read " + dir_.path() + ": is a directory"},
      {dir_.file("not-a-key"), hostLine_, dir_.file("not-a-key") + ": ssh: no key found"},
      {dir_.file("public-key"), hostLine_, dir_.file("public-key") + ": ssh: no key found"},
      {keyPath_, "", "server host key: ssh: no key found"},
      {keyPath_, "ssh-ed25519 AAAA", "server host key: " + ssh::parseAuthorizedKey("ssh-ed25519 AAAA").error().message()},
      // The key file is judged before the host key line.
      {dir_.file("missing"), "", "open " + dir_.file("missing") + ": no such file or directory"},
  };
  for (const auto& c : cases) {
    auto client = New("web-1", "127.0.0.1:2222", c.hostLine, c.keyPath, "127.0.0.1:22");
    ASSERT_FALSE(client.has_value()) << c.error;
    EXPECT_EQ(client.error().message(), c.error);
  }
}

// The error still carries the system error code, so it can be tested with is() as well as by its
// text.
TEST_F(NewClient, AnUnreadableKeyFileKeepsTheSystemError) {
  auto client = New("web-1", "127.0.0.1:2222", hostLine_, dir_.file("missing"), "127.0.0.1:22");
  ASSERT_FALSE(client.has_value());
  EXPECT_TRUE(client.error().is(std::errc::no_such_file_or_directory));
}

}  // namespace
}  // namespace talvex::client
