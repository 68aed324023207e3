// Authorized-key text and files: line handling, line numbers in errors, the set's replacement rule,
// options, and the modes of appended files.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/files.h"
#include "keys/authorized.h"
#include "ssh/wire/writer.h"

namespace talvex::keys {
namespace {

// The wire encoding of an Ed25519 public key whose 32 key bytes are all `fill`.
std::string ed25519Blob(uint8_t fill) {
  ssh::Writer w;
  w.string("ssh-ed25519").string(ssh::Bytes(32, fill));
  return ssh::toText(w.bytes());
}

// "ssh-ed25519 <base64>" for that key, or with another type name in front.
std::string keyText(uint8_t fill, std::string_view type = "ssh-ed25519") {
  return std::string(type) + " " + base::base64Encode(ed25519Blob(fill));
}

struct Entry {
  uint8_t fill;
  std::string comment;
  std::vector<std::string> options;
};

void expectSet(const AuthorizedSet& set, const std::vector<Entry>& want, const std::string& what) {
  ASSERT_EQ(set.size(), want.size()) << what;
  for (const Entry& e : want) {
    auto it = set.find(ed25519Blob(e.fill));
    ASSERT_NE(it, set.end()) << what << ": key " << int(e.fill);
    EXPECT_EQ(it->second.Comment, e.comment) << what;
    EXPECT_EQ(it->second.Options, e.options) << what;
    ASSERT_NE(it->second.Key, nullptr) << what;
    EXPECT_EQ(ssh::toText(it->second.Key->blob()), it->first) << what;
  }
}

TEST(ParseAuthorized, ReadsLines) {
  struct Case {
    const char* what;
    std::string data;
    std::vector<Entry> want;
  };
  const Case cases[] = {
      {"empty text", "", {}},
      {"only blank and comment lines", "\n   \n# machines\n\t#x " + keyText(1) + "\r\n \v\n", {}},
      {"comment with spaces", keyText(1) + " alice laptop", {{1, "alice laptop", {}}}},
      {"no comment, surrounding white space", "  \t" + keyText(1) + " \t\r\n", {{1, "", {}}}},
      {"tabs between fields", "ssh-ed25519\t" + base::base64Encode(ed25519Blob(1)) + "\t web-1 ", {{1, "web-1", {}}}},
      {"windows line endings", keyText(1) + " a\r\n" + keyText(2) + " b\r\n", {{1, "a", {}}, {2, "b", {}}}},
      {"last line without line feed", keyText(1) + " a\n" + keyText(2) + " b", {{1, "a", {}}, {2, "b", {}}}},
      {"a carriage return ends the line", keyText(1) + " web-1\r#trailing junk", {{1, "web-1", {}}}},
      {"later line with the same key replaces the earlier",
       "# head\n" + keyText(1) + " old\n" + keyText(2) + " other\n\n" + keyText(1) + " new\n",
       {{1, "new", {}}, {2, "other", {}}}},
      {"quoted allow list", "allow=\"web-*,db-1\" " + keyText(1) + " ops", {{1, "ops", {"allow=\"web-*,db-1\""}}}},
      {"two options", "allow=web-1,no-pty " + keyText(1) + " ops", {{1, "ops", {"allow=web-1", "no-pty"}}}},
      {"quoted spaces and commas, escaped quote",
       R"(command="echo \"a, b\"",from="10.0.0.1" )" + keyText(1),
       {{1, "", {R"(command="echo \"a, b\"")", R"(from="10.0.0.1")"}}}},
  };
  for (const Case& c : cases) {
    auto set = ParseAuthorized(c.data, "test");
    ASSERT_TRUE(set.has_value()) << c.what << ": " << set.error().message();
    expectSet(*set, c.want, c.what);
  }
}

TEST(ParseAuthorized, BadLineNamesSourceAndLineNumber) {
  struct Case {
    const char* what;
    std::string data;
    std::string message;
  };
  const Case cases[] = {
      {"type name does not match the blob", "# clients\n\n" + keyText(1, "ssh-rsa") + " web-1\n",
       "/data/authorized_clients:3: ssh: no key found"},
      {"only a key type", keyText(1) + " a\n\n# note\nssh-ed25519\n" + keyText(2) + " b\n",
       "/data/authorized_clients:4: ssh: no key found"},
      {"base64 damaged", "\r\n" + keyText(1).substr(0, 30) + " x",
       "/data/authorized_clients:2: ssh: no key found"},
      {"plain words", "hello world", "/data/authorized_clients:1: ssh: no key found"},
  };
  for (const Case& c : cases) {
    auto set = ParseAuthorized(c.data, "/data/authorized_clients");
    ASSERT_FALSE(set.has_value()) << c.what;
    EXPECT_EQ(set.error().message(), c.message) << c.what;
  }
}

TEST(ParseAuthorized, SourceIsUsedAsGiven) {
  auto set = ParseAuthorized("\n\nnot a key", "environment (TALVEX_CLIENT_*)");
  ASSERT_FALSE(set.has_value());
  EXPECT_EQ(set.error().message(), "environment (TALVEX_CLIENT_*):3: ssh: no key found");
}

TEST(AuthorizedOption, FirstNameEqualsValueWithOuterQuotesRemoved) {
  struct Case {
    std::vector<std::string> options;
    std::string want;
  };
  const Case cases[] = {
      {{}, ""},
      {{"allow=\"web-*,db-1\""}, "web-*,db-1"},
      {{"no-pty", "allow=web-1"}, "web-1"},
      {{"allow=\"\""}, ""},
      {{"allowed=web-1"}, ""},
      {{"allow"}, ""},
      {{"ALLOW=web-1"}, ""},
      {{"allow=a", "allow=b"}, "a"},
      {{"allow=\"\"web\"\""}, "web"},
      {{R"(allow="a\"b")"}, R"(a\"b)"},
      {{"allow=x=y"}, "x=y"},
  };
  for (const Case& c : cases) {
    Authorized a{nullptr, "", c.options};
    EXPECT_EQ(a.Option("allow"), c.want) << ::testing::PrintToString(c.options);
  }
}

TEST(AuthorizedOption, ReadsParsedLines) {
  auto set = ParseAuthorized("allow=\"web-*,db-1\" " + keyText(1) + " ops\n" + "allowed=x,allow=\"\" " + keyText(2),
                             "test");
  ASSERT_TRUE(set.has_value()) << set.error().message();
  EXPECT_EQ(set->at(ed25519Blob(1)).Option("allow"), "web-*,db-1");
  EXPECT_EQ(set->at(ed25519Blob(2)).Option("allow"), "");
  EXPECT_EQ(set->at(ed25519Blob(2)).Option("allowed"), "x");
}

class KeyFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "talvex-keys-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    path_ = dir_ + "/authorized_clients";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string read() {
    std::ifstream in(path_, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  mode_t mode() {
    struct stat st {};
    EXPECT_EQ(::stat(path_.c_str(), &st), 0);
    return st.st_mode & 07777;
  }

  std::string dir_;
  std::string path_;
};

TEST_F(KeyFile, MissingFileOrDirectoryIsAnEmptySet) {
  for (const std::string& path : {path_, dir_ + "/missing/authorized_clients"}) {
    auto set = LoadAuthorized(path);
    ASSERT_TRUE(set.has_value()) << path << ": " << set.error().message();
    EXPECT_TRUE(set->empty());
  }
}

TEST_F(KeyFile, UnreadableFileIsAnError) {
  std::filesystem::create_directory(path_);
  auto set = LoadAuthorized(path_);
  ASSERT_FALSE(set.has_value());
  auto direct = base::readFile(path_);
  ASSERT_FALSE(direct.has_value());
  EXPECT_EQ(set.error().message(), direct.error().message());
}

TEST_F(KeyFile, LoadParsesWithThePathAsSource) {
  std::ofstream(path_) << "# machines\n" << keyText(1) << " web-1\n";
  auto set = LoadAuthorized(path_);
  ASSERT_TRUE(set.has_value()) << set.error().message();
  expectSet(*set, {{1, "web-1", {}}}, "file");

  std::ofstream(path_, std::ios::app) << "broken\n";
  set = LoadAuthorized(path_);
  ASSERT_FALSE(set.has_value());
  EXPECT_EQ(set.error().message(), path_ + ":3: ssh: no key found");
}

TEST_F(KeyFile, AppendCreatesWith0600AndKeepsAnExistingMode) {
  const mode_t oldMask = ::umask(0);
  const std::string first = keyText(1) + " web-1\n";
  auto appended = AppendLine(path_, first);
  EXPECT_TRUE(appended.has_value());
  EXPECT_EQ(mode(), 0600u);
  EXPECT_EQ(read(), first);

  ASSERT_EQ(::chmod(path_.c_str(), 0644), 0);
  const std::string second = keyText(2) + " web-2\n";
  appended = AppendLine(path_, second);
  ::umask(oldMask);
  EXPECT_TRUE(appended.has_value());
  EXPECT_EQ(mode(), 0644u);
  EXPECT_EQ(read(), first + second);

  auto set = LoadAuthorized(path_);
  ASSERT_TRUE(set.has_value()) << set.error().message();
  expectSet(*set, {{1, "web-1", {}}, {2, "web-2", {}}}, "appended file");
}

TEST_F(KeyFile, AppendIntoAMissingDirectoryFails) {
  auto appended = AppendLine(dir_ + "/missing/authorized_admins", "x\n");
  ASSERT_FALSE(appended.has_value());
  EXPECT_TRUE(base::isNotFound(appended.error()));
}

}  // namespace
}  // namespace talvex::keys
