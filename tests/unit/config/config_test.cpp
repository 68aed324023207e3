// The machine configuration file: the exact bytes Save writes, what Load accepts and how it
// fails, and the file modes.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/files.h"
#include "config/config.h"

namespace talvex::config {
namespace {

class ConfigFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "talvex-config-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    path_ = dir_ + "/config.json";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  void write(const std::string& text) { std::ofstream(path_, std::ios::binary) << text; }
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

const Config kWeb1{"web-1", "bastion.example.com:2222", "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOXZ host",
                   "/etc/talvex/key", "127.0.0.1:2022"};

TEST_F(ConfigFile, SaveWritesTheIndentedLayout) {
  ASSERT_TRUE(Save(path_, kWeb1).has_value());
  EXPECT_EQ(read(),
            "{\n"
            "  \"name\": \"web-1\",\n"
            "  \"server\": \"bastion.example.com:2222\",\n"
            "  \"server_host_key\": \"ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOXZ host\",\n"
            "  \"key_path\": \"/etc/talvex/key\",\n"
            "  \"target\": \"127.0.0.1:2022\"\n"
            "}\n");
}

TEST_F(ConfigFile, SaveEscapesLikeHtmlSafeJson) {
  ASSERT_TRUE(Save(path_, Config{"a<b>&c", "q\"\\", "t\tn\n", "\x01\x7f", "\xe2\x80\xa8\xff"}).has_value());
  EXPECT_EQ(read(),
            "{\n"
            "  \"name\": \"a\\u003cb\\u003e\\u0026c\",\n"
            "  \"server\": \"q\\\"\\\\\",\n"
            "  \"server_host_key\": \"t\\tn\\n\",\n"
            "  \"key_path\": \"\\u0001\x7f\",\n"
            "  \"target\": \"\\u2028\\ufffd\"\n"
            "}\n");
}

TEST_F(ConfigFile, SaveThenLoadGivesTheSameValues) {
  const Config cases[] = {
      kWeb1,
      {"Ünïcode", "[::1]:22", "ssh-rsa AAAA x <y> & \"z\"", "C:\\key\npath", "10.0.0.1:22"},
      {"x", "y", "z", "\t", "\xe2\x80\xa9"},
  };
  for (const Config& c : cases) {
    ASSERT_TRUE(Save(path_, c).has_value());
    auto loaded = Load(path_);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
    EXPECT_EQ(*loaded, c);
  }
}

TEST_F(ConfigFile, EmptyTargetIsWrittenAndLoadsAsTheDefault) {
  Config noTarget = kWeb1;
  noTarget.Target.clear();
  ASSERT_TRUE(Save(path_, noTarget).has_value());
  EXPECT_NE(read().find("  \"target\": \"\"\n}\n"), std::string::npos);
  auto loaded = Load(path_);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  EXPECT_EQ(loaded->Target, "127.0.0.1:22");
}

TEST_F(ConfigFile, LoadAcceptsWhatOtherWritersProduce) {
  struct Case {
    const char* what;
    std::string text;
    Config want;
  };
  const Config defaulted{"web-1", "h:1", "k", "/key", "127.0.0.1:22"};
  const Case cases[] = {
      {"no target", R"({"name":"web-1","server":"h:1","server_host_key":"k","key_path":"/key"})", defaulted},
      {"empty target", R"({"name":"web-1","server":"h:1","server_host_key":"k","key_path":"/key","target":""})",
       defaulted},
      {"null target", R"({"name":"web-1","server":"h:1","server_host_key":"k","key_path":"/key","target":null})",
       defaulted},
      {"any order, extra members of any type",
       R"( {"extra":{"name":"nested"},"target":"t:2","list":[1,"x"],"key_path":"/key","n":1.5,
            "server_host_key":"k","server":"h:1","name":"web-1","flag":true,"none":null} )",
       {"web-1", "h:1", "k", "/key", "t:2"}},
      {"names in other letter cases",
       R"({"Name":"web-1","SERVER":"h:1","Server_Host_Key":"k","KEY_PATH":"/key","tArGeT":"t:2"})",
       {"web-1", "h:1", "k", "/key", "t:2"}},
      {"letters that fold onto ASCII (long s, Kelvin sign)",
       "{\"name\":\"web-1\",\"\xc5\xbf" "erver\":\"h:1\",\"server_host_key\":\"k\",\"\xe2\x84\xaa" "ey_path\":\"/key\"}",
       defaulted},
      {"the last of several matching members wins",
       R"({"name":"a","NAME":"b","name":"web-1","server":"h:1","server_host_key":"k","key_path":"/key"})",
       defaulted},
      {"null leaves an earlier value",
       R"({"name":"web-1","name":null,"server":"h:1","server_host_key":"k","key_path":"/key"})", defaulted},
      {"escapes in values", R"({"name":"w\u0065b-1","server":"h:1","server_host_key":"k","key_path":"\/key"})",
       defaulted},
  };
  for (const Case& c : cases) {
    write(c.text);
    auto loaded = Load(path_);
    ASSERT_TRUE(loaded.has_value()) << c.what << ": " << loaded.error().message();
    EXPECT_EQ(*loaded, c.want) << c.what;
  }
}

TEST_F(ConfigFile, LoadFailures) {
  struct Case {
    const char* what;
    std::string text;
    std::string message;  // after "<path>: "
  };
  const Case cases[] = {
      {"no key_path", R"({"name":"web-1","server":"h:1","server_host_key":"k","target":"t:2"})",
       "missing required fields"},
      {"empty key_path", R"({"name":"web-1","server":"h:1","server_host_key":"k","key_path":""})",
       "missing required fields"},
      {"no name", R"({"server":"h:1","server_host_key":"k","key_path":"/key"})", "missing required fields"},
      {"null name", R"({"name":null,"server":"h:1","server_host_key":"k","key_path":"/key"})",
       "missing required fields"},
      {"no server", R"({"name":"web-1","server_host_key":"k","key_path":"/key"})", "missing required fields"},
      {"no host key", R"({"name":"web-1","server":"h:1","key_path":"/key"})", "missing required fields"},
      {"null document", "null", "missing required fields"},
      {"empty object", "{}", "missing required fields"},
      {"number for a field", R"({"name":1,"server":"h:1","server_host_key":"k","key_path":"/key"})",
       "[json.exception.type_error.302] type must be string, but is number"},
      {"object for a field", R"({"name":"web-1","server":"h:1","server_host_key":"k","key_path":{}})",
       "[json.exception.type_error.302] type must be string, but is object"},
      {"array document", R"(["web-1"])", "[json.exception.type_error.302] type must be object, but is array"},
      {"string document", R"("web-1")", "[json.exception.type_error.302] type must be object, but is string"},
      {"empty file", "",
       "[json.exception.parse_error.101] parse error at line 1, column 1: syntax error while parsing value - "
       "unexpected end of input; expected '[', '{', or a literal"},
  };
  for (const Case& c : cases) {
    write(c.text);
    auto loaded = Load(path_);
    ASSERT_FALSE(loaded.has_value()) << c.what;
    EXPECT_EQ(loaded.error().message(), path_ + ": " + c.message) << c.what;
  }
}

TEST_F(ConfigFile, SyntaxErrorsOutrankTypeErrors) {
  for (const std::string text : {R"({"name":1,"server":"h:1" "key_path":"/key"})",
                                 R"({"name":"web-1","server":"h:1","server_host_key":"k","key_path":"/key"} x)",
                                 R"({"name":"web-1",})"}) {
    write(text);
    auto loaded = Load(path_);
    ASSERT_FALSE(loaded.has_value()) << text;
    EXPECT_TRUE(loaded.error().message().starts_with(path_ + ": [json.exception.parse_error."))
        << loaded.error().message();
  }
}

TEST_F(ConfigFile, LoadOfAMissingFileReturnsTheReadError) {
  auto loaded = Load(path_);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_TRUE(base::isNotFound(loaded.error()));
  auto direct = base::readFile(path_);
  ASSERT_FALSE(direct.has_value());
  EXPECT_EQ(loaded.error().message(), direct.error().message());
}

TEST_F(ConfigFile, NewFileGets0640AndAnExistingFileKeepsItsMode) {
  const mode_t oldMask = ::umask(0);
  ASSERT_TRUE(Save(path_, kWeb1).has_value());
  EXPECT_EQ(mode(), 0640u);

  ASSERT_EQ(::chmod(path_.c_str(), 0600), 0);
  Config shorter{"a", "b", "c", "d", ""};
  ASSERT_TRUE(Save(path_, shorter).has_value());
  ::umask(oldMask);
  EXPECT_EQ(mode(), 0600u);
  EXPECT_EQ(read(), "{\n  \"name\": \"a\",\n  \"server\": \"b\",\n  \"server_host_key\": \"c\",\n"
                    "  \"key_path\": \"d\",\n  \"target\": \"\"\n}\n");
}

TEST_F(ConfigFile, SaveIntoAMissingDirectoryFails) {
  auto saved = Save(dir_ + "/missing/config.json", kWeb1);
  ASSERT_FALSE(saved.has_value());
  EXPECT_TRUE(base::isNotFound(saved.error()));
}

}  // namespace
}  // namespace talvex::config
