// Building the daemon from a data directory and an environment: the host identity and its pin, the
// data files, declared keys, the shared machine key and the enrollment secret, the feature lines in
// the log, the key lookups that read the files afresh, and the key-file lock.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <thread>

#include "base/base64.h"
#include "base/files.h"
#include "base/strings.h"
#include "keys/generate.h"
#include "server/server.h"
#include "server_fixtures.h"
#include "ssh/keys/authorized_key.h"
#include "ssh/keys/private_key.h"
#include "support/process.h"

namespace talvex::server {
namespace {

using testing::TempDir;

std::string publicLineOf(const ssh::SignerPtr& signer) { return ssh::authorizedKeyText(*signer->publicKey()); }

std::string fingerprintOfLine(const std::string& line) {
  return ssh::fingerprintSha256(*ssh::parseAuthorizedKey(line)->key);
}

bool exists(const std::string& path) { return std::filesystem::exists(path); }

class ServerNewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto generated = keys::Generate("ops-host");
    ASSERT_TRUE(generated.has_value());
    key_ = *generated;
    publicLine_ = base::trimSpace(key_.publicLine);
  }

  TempDir dir_;
  LogCapture log_;
  keys::KeyPair key_;
  std::string publicLine_;  // "ssh-ed25519 <base64> ops-host"
};

TEST_F(ServerNewTest, EmptyDataDirectory) {
  auto server = New(dir_.path(), ":2222", {});
  ASSERT_TRUE(server.has_value()) << server.error().message();
  const Server& s = **server;
  EXPECT_EQ(s.DataDir, dir_.path());
  EXPECT_EQ(s.Listen, ":2222");
  for (const char* file : {"authorized_clients", "authorized_admins", "machine_hostkeys", "host_key"}) {
    EXPECT_EQ(testing::fileMode(dir_.file(file)), 0600) << file;
  }
  EXPECT_EQ(testing::readWholeFile(dir_.file("authorized_clients")), "");
  EXPECT_EQ(testing::readWholeFile(dir_.file("host_key.pub")), publicLineOf(s.signer) + "\n");
  EXPECT_TRUE(log_.messages().empty());

  EXPECT_FALSE(s.staticClients.has_value());
  EXPECT_FALSE(s.staticAdmins.has_value());
  EXPECT_EQ(s.enrollSecret, "");
  EXPECT_EQ(s.sharedClientKey, nullptr);
  EXPECT_TRUE(s.reg.List().empty());
  EXPECT_EQ(s.hk.path, dir_.file("machine_hostkeys"));

  // A restart keeps the identity and leaves existing files alone.
  testing::writeWholeFile(dir_.file("authorized_admins"), fakeKeyLine(1) + " alice\n", 0640);
  auto again = New(dir_.path(), ":2222", {});
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(publicLineOf((*again)->signer), publicLineOf(s.signer));
  EXPECT_EQ(testing::readWholeFile(dir_.file("authorized_admins")), fakeKeyLine(1) + " alice\n");
  EXPECT_EQ(testing::fileMode(dir_.file("authorized_admins")), 0640);
}

TEST_F(ServerNewTest, HostKeyFromTheEnvironment) {
  const std::string keygenValue = base::base64Encode(key_.privatePem);
  std::string wrapped;
  for (std::size_t at = 0; at < keygenValue.size(); at += 64) wrapped += keygenValue.substr(at, 64) + "\r\n";
  struct Case {
    const char* what;
    std::string value;
  };
  const Case cases[] = {
      {"as keygen prints it", keygenValue},
      {"base64 with line breaks", wrapped},
      {"PEM text", key_.privatePem},
      {"PEM text with surrounding blanks", "\n  " + key_.privatePem + "  \n"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    LogCapture log;
    auto server = New(dir.path(), ":2222", {"TALVEX_HOST_KEY=" + c.value, "TALVEX_HOST_PUBKEY=" + publicLine_});
    ASSERT_TRUE(server.has_value()) << c.what << ": " << server.error().message();
    EXPECT_EQ(publicLineOf((*server)->signer) + " ops-host", publicLine_) << c.what;
    EXPECT_EQ(log.messages(), std::vector<std::string>{"host key supplied via environment"}) << c.what;
    EXPECT_FALSE(exists(dir.file("host_key"))) << c.what;
    EXPECT_FALSE(exists(dir.file("host_key.pub"))) << c.what;
    EXPECT_TRUE(exists(dir.file("authorized_clients"))) << c.what;
  }
}

TEST_F(ServerNewTest, PinIgnoresTheComment) {
  const std::string pin = publicLineOf(*ssh::parsePrivateKey(key_.privatePem)) + " some other label";
  auto server = New(dir_.path(), ":2222", {"TALVEX_HOST_KEY=" + key_.privatePem, "TALVEX_HOST_PUBKEY=" + pin});
  EXPECT_TRUE(server.has_value()) << server.error().message();
}

TEST_F(ServerNewTest, PinMismatchFromTheDataVolume) {
  auto server = New(dir_.path(), ":2222", {"TALVEX_HOST_PUBKEY=" + publicLine_});
  ASSERT_FALSE(server.has_value());
  // The key was minted before the pin refused it, and it stays.
  ASSERT_TRUE(exists(dir_.file("host_key")));
  EXPECT_TRUE(exists(dir_.file("host_key.pub")));
  const std::string minted = publicLineOf(*ssh::parsePrivateKey(testing::readWholeFile(dir_.file("host_key"))));
  EXPECT_EQ(server.error().message(), "host key mismatch: data volume has " + fingerprintOfLine(minted) +
                                          " but TALVEX_HOST_PUBKEY declares " + fingerprintOfLine(publicLine_) +
                                          " — refusing to start with an undeclared identity");
  EXPECT_FALSE(exists(dir_.file("authorized_clients")));
}

TEST_F(ServerNewTest, PinMismatchFromTheEnvironment) {
  auto other = keys::Generate("");
  ASSERT_TRUE(other.has_value());
  auto server =
      New(dir_.path(), ":2222", {"TALVEX_HOST_KEY=" + other->privatePem, "TALVEX_HOST_PUBKEY=" + publicLine_});
  ASSERT_FALSE(server.has_value());
  EXPECT_EQ(server.error().message(), "host key mismatch: TALVEX_HOST_KEY has " + fingerprintOfLine(other->publicLine) +
                                          " but TALVEX_HOST_PUBKEY declares " + fingerprintOfLine(publicLine_) +
                                          " — refusing to start with an undeclared identity");
}

TEST_F(ServerNewTest, RefusesBadConfiguration) {
  auto reason = [](const std::string& line) { return ssh::parseAuthorizedKey(line).error().message(); };
  const std::string notBase64 = "not base64 at all";
  const std::string notPem = base::base64Encode(std::string("just some text"));
  const std::string badPem = "-----BEGIN OPENSSH PRIVATE KEY-----\nAAAA\n-----END OPENSSH PRIVATE KEY-----\n";
  const std::string mutual =
      "TALVEX_ENROLL_SECRET and TALVEX_CLIENT_* are mutually exclusive: dynamic enrollment writes "
      "authorized_clients, which static client declarations ignore";
  const std::string tooShort = "TALVEX_ENROLL_SECRET must be at least 16 characters";
  struct Case {
    const char* what;
    Environment env;
    std::string message;
  };
  const Case cases[] = {
      {"host key neither PEM nor base64",
       {"TALVEX_HOST_KEY=" + notBase64},
       "TALVEX_HOST_KEY is neither PEM nor base64: " + base::base64Decode(notBase64, true).error().message()},
      {"host key base64 of no key",
       {"TALVEX_HOST_KEY=" + notPem},
       "TALVEX_HOST_KEY: " + ssh::parsePrivateKey("just some text").error().message()},
      {"host key broken PEM",
       {"TALVEX_HOST_KEY=" + badPem},
       "TALVEX_HOST_KEY: " + ssh::parsePrivateKey(badPem).error().message()},
      {"pin not a key line", {"TALVEX_HOST_PUBKEY=ssh-ed25519"}, "TALVEX_HOST_PUBKEY: " + reason("ssh-ed25519")},
      {"shared key not a key line", {"TALVEX_SHARED_CLIENT_KEY=web-1"}, "TALVEX_SHARED_CLIENT_KEY: " + reason("web-1")},
      {"secret of 15 characters, blanks not counted", {"TALVEX_ENROLL_SECRET=  0123456789abcde  "}, tooShort},
      {"secret with a machine list",
       {"TALVEX_ENROLL_SECRET=0123456789abcdef", "TALVEX_CLIENTS=" + fakeKeyLine(1) + " web"},
       mutual},
      {"short secret with a per-name machine: exclusion first",
       {"TALVEX_ENROLL_SECRET=short", "TALVEX_CLIENT_WEB=" + fakeKeyLine(1)},
       mutual},
      {"declared machine with a bad name",
       {"TALVEX_CLIENTS=" + fakeKeyLine(1) + " Web"},
       "client key " + fingerprintOfLine(fakeKeyLine(1)) + " has invalid machine name \"Web\""},
      {"declared admin with a bad line",
       {"TALVEX_ADMIN_OPS=ssh-ed25519 !!"},
       "TALVEX_ADMIN_OPS: " + reason("ssh-ed25519 !!")},
  };
  for (const Case& c : cases) {
    TempDir dir;
    auto server = New(dir.path(), ":2222", c.env);
    ASSERT_FALSE(server.has_value()) << c.what;
    EXPECT_EQ(server.error().message(), c.message) << c.what;
  }
}

TEST_F(ServerNewTest, OptionalFeatures) {
  const std::string secret = "0123456789abcdef";
  const Environment env = {
      "TALVEX_ENROLL_SECRET= \t" + secret + " ",
      "TALVEX_SHARED_CLIENT_KEY=" + fakeKeyLine(9) + " fleet",
      "TALVEX_ADMINS=" + fakeKeyLine(1) + " alice\n" + fakeKeyLine(2) + " bob",
  };
  auto server = New(dir_.path(), ":2222", env);
  ASSERT_TRUE(server.has_value()) << server.error().message();
  const Server& s = **server;
  EXPECT_EQ(s.enrollSecret, secret);
  ASSERT_NE(s.sharedClientKey, nullptr);
  EXPECT_EQ(ssh::toText(s.sharedClientKey->blob()), fakeKeyBlob(9));
  ASSERT_TRUE(s.staticAdmins.has_value());
  EXPECT_EQ(s.staticAdmins->size(), 2u);
  EXPECT_FALSE(s.staticClients.has_value());
  EXPECT_EQ(log_.messages(), (std::vector<std::string>{
                                 "2 admin key(s) declared in environment; authorized_admins file is ignored",
                                 "shared client key enabled (" + fingerprintOfLine(fakeKeyLine(9)) +
                                     "); machine names come from the SSH username",
                                 "dynamic machine enrollment is enabled",
                             }));
}

TEST_F(ServerNewTest, BlankValuesCountAsUnset) {
  auto server =
      New(dir_.path(), ":2222",
          {"TALVEX_HOST_KEY= ", "TALVEX_HOST_PUBKEY=\t",
           "TALVEX_ENROLL_SECRET=  ", "TALVEX_SHARED_CLIENT_KEY=", "TALVEX_ADMINS= \n ", "TALVEX_CLIENT_WEB= "});
  ASSERT_TRUE(server.has_value()) << server.error().message();
  EXPECT_TRUE(exists(dir_.file("host_key")));
  EXPECT_EQ((*server)->enrollSecret, "");
  EXPECT_EQ((*server)->sharedClientKey, nullptr);
  EXPECT_FALSE((*server)->staticAdmins.has_value());
  EXPECT_FALSE((*server)->staticClients.has_value());
  EXPECT_TRUE(log_.messages().empty());
}

TEST_F(ServerNewTest, LookupsReadTheFilesAfresh) {
  auto server = New(dir_.path(), ":2222", {});
  ASSERT_TRUE(server.has_value()) << server.error().message();
  ASSERT_TRUE(base::appendLine(dir_.file("authorized_admins"), fakeKeyLine(1) + " alice\n").has_value());
  ASSERT_TRUE(base::appendLine(dir_.file("authorized_clients"), fakeKeyLine(2) + " web-1\n").has_value());
  auto admins = (*server)->lookupAdmins();
  ASSERT_TRUE(admins.has_value()) << admins.error().message();
  ASSERT_EQ((*admins)->count(fakeKeyBlob(1)), 1u);
  EXPECT_EQ((*admins)->at(fakeKeyBlob(1)).Comment, "alice");
  auto clients = (*server)->lookupClients();
  ASSERT_TRUE(clients.has_value()) << clients.error().message();
  EXPECT_EQ((*clients)->count(fakeKeyBlob(2)), 1u);

  // A broken line shows at the next lookup, and mending it heals the next one.
  testing::writeWholeFile(dir_.file("authorized_clients"), "garbage\n");
  EXPECT_FALSE((*server)->lookupClients().has_value());
  testing::writeWholeFile(dir_.file("authorized_clients"), fakeKeyLine(3) + " db\n");
  clients = (*server)->lookupClients();
  ASSERT_TRUE(clients.has_value());
  EXPECT_EQ((*clients)->count(fakeKeyBlob(3)), 1u);

  // Unchanged bytes are not parsed again; changed ones are, even at the same size.
  auto again = (*server)->lookupClients();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->get(), clients->get());
  testing::writeWholeFile(dir_.file("authorized_clients"), fakeKeyLine(4) + " db\n");
  again = (*server)->lookupClients();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ((*again)->count(fakeKeyBlob(3)), 0u);
  EXPECT_EQ((*again)->count(fakeKeyBlob(4)), 1u);
}

TEST_F(ServerNewTest, DeclaredKeysReplaceTheFiles) {
  testing::writeWholeFile(dir_.file("authorized_admins"), fakeKeyLine(1) + " file-admin\n");
  testing::writeWholeFile(dir_.file("authorized_clients"), fakeKeyLine(2) + " file-machine\n");
  auto server = New(dir_.path(), ":2222", {"TALVEX_ADMINS=# nobody", "TALVEX_CLIENT_WEB_01=" + fakeKeyLine(3)});
  ASSERT_TRUE(server.has_value()) << server.error().message();
  EXPECT_EQ(log_.messages(), (std::vector<std::string>{
                                 "0 admin key(s) declared in environment; authorized_admins file is ignored",
                                 "1 machine key(s) declared in environment; authorized_clients file is ignored",
                             }));
  ASSERT_TRUE(base::appendLine(dir_.file("authorized_admins"), fakeKeyLine(4) + " late\n").has_value());
  auto admins = (*server)->lookupAdmins();
  ASSERT_TRUE(admins.has_value());
  EXPECT_TRUE((*admins)->empty());
  auto clients = (*server)->lookupClients();
  ASSERT_TRUE(clients.has_value());
  ASSERT_EQ((*clients)->size(), 1u);
  EXPECT_EQ((*clients)->begin()->second.Comment, "web-01");
}

TEST_F(ServerNewTest, ExistingPathsAreNotReplaced) {
  ASSERT_EQ(::mkdir(dir_.file("authorized_admins").c_str(), 0700), 0);
  auto server = New(dir_.path(), ":2222", {});
  ASSERT_TRUE(server.has_value()) << server.error().message();
  EXPECT_TRUE(std::filesystem::is_directory(dir_.file("authorized_admins")));
  // The problem shows when admins are looked up.
  EXPECT_FALSE((*server)->lookupAdmins().has_value());
}

TEST_F(ServerNewTest, MissingDataDirectory) {
  // With the host key in the environment nothing is written before the data files, which then fail.
  auto server = New(dir_.file("absent"), ":2222", {"TALVEX_HOST_KEY=" + key_.privatePem});
  ASSERT_FALSE(server.has_value());
  EXPECT_TRUE(base::isNotFound(server.error())) << server.error().message();
  EXPECT_NE(server.error().message().find(dir_.file("absent/authorized_clients")), std::string::npos)
      << server.error().message();

  auto minted = New(dir_.file("absent"), ":2222", {});
  ASSERT_FALSE(minted.has_value());
  EXPECT_TRUE(minted.error().message().starts_with("writing host key: ")) << minted.error().message();
}

TEST_F(ServerNewTest, KeyFilesLockExcludesTasksAndOperatorCommands) {
  auto server = New(dir_.path(), ":2222", {});
  ASSERT_TRUE(server.has_value()) << server.error().message();
  Server& s = **server;

  // What an operator command would try: the directory's advisory lock, on a descriptor of its own.
  const int fd = ::open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto fileMuFree = [&] {
    bool free = false;
    std::thread([&] {
      free = s.fileMu.try_lock();
      if (free) s.fileMu.unlock();
    }).join();
    return free;
  };
  {
    auto guard = s.lockKeyFiles();
    ASSERT_TRUE(guard.has_value()) << guard.error().message();
    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), -1);
    EXPECT_EQ(errno, EWOULDBLOCK);
    EXPECT_FALSE(fileMuFree());
  }
  EXPECT_TRUE(fileMuFree());
  EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  ::close(fd);
}

}  // namespace
}  // namespace talvex::server
