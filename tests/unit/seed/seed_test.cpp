// Enrollment seeds: the exact text Encode writes, round trips, and which check of Decode rejects
// each kind of damage, in order.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "keys/generate.h"
#include "seed/seed.h"

namespace talvex::seed {
namespace {

// "TALVEX1:" and the base64 of `json`, for documents Encode would never write.
std::string seedOf(std::string_view json) { return std::string(kPrefix) + base::base64Encode(json); }

std::string trimmedLine(std::string line) {
  while (!line.empty() && line.back() == '\n') line.pop_back();
  return line;
}

class SeedTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto machine = keys::Generate("web-1");
    auto host = keys::Generate("");
    ASSERT_TRUE(machine.has_value() && host.has_value());
    valid_ = Seed{"web-1", "bastion.example.com:2222", trimmedLine(host->publicLine), machine->privatePem};

    // A passphrase-protected key as OpenSSH writes it.
    std::string dir = (std::filesystem::temp_directory_path() / "talvex-seed-XXXXXX").string();
    ASSERT_NE(::mkdtemp(dir.data()), nullptr);
    const std::string path = dir + "/key";
    const std::string command = "ssh-keygen -q -t ed25519 -N secret -C web-1 -f " + path + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::ifstream in(path);
    std::ostringstream pem;
    pem << in.rdbuf();
    encryptedKey_ = pem.str();
    std::filesystem::remove_all(dir);
    ASSERT_TRUE(encryptedKey_.starts_with("-----BEGIN OPENSSH PRIVATE KEY-----"));
  }

  // The JSON document of `seed` with one member replaced (or removed, for a discarded value).
  static std::string documentWith(const Seed& seed, const char* member, nlohmann::ordered_json value) {
    nlohmann::ordered_json doc = {{"name", seed.Name},
                                  {"server", seed.Server},
                                  {"server_host_key", seed.ServerHostKey},
                                  {"private_key", seed.PrivateKey}};
    if (value.is_discarded()) {
      doc.erase(member);
    } else {
      doc[member] = std::move(value);
    }
    return doc.dump();
  }

  static inline Seed valid_;
  static inline std::string encryptedKey_;
};

TEST_F(SeedTest, EveryMintedSeedStartsTheSame) {
  EXPECT_TRUE(valid_.Encode().starts_with("TALVEX1:eyJuYW1lIjoid2ViLTEi")) << valid_.Encode();
  EXPECT_TRUE((Seed{"zz", "", "", ""}.Encode().starts_with("TALVEX1:eyJuYW1lIjoi")));
}

TEST_F(SeedTest, EncodeWritesCompactJsonWithAllFourMembersInOrder) {
  const struct {
    Seed seed;
    std::string json;
  } cases[] = {
      {Seed{}, R"({"name":"","server":"","server_host_key":"","private_key":""})"},
      {Seed{"a<b", "h&1:22", "k>", "line\n\"q\"\\"},
       R"({"name":"a\u003cb","server":"h\u00261:22","server_host_key":"k\u003e","private_key":"line\n\"q\"\\"})"},
  };
  for (const auto& c : cases) {
    const std::string text = c.seed.Encode();
    ASSERT_TRUE(text.starts_with(kPrefix));
    auto json = base::base64Decode(std::string_view(text).substr(kPrefix.size()), false);
    ASSERT_TRUE(json.has_value()) << json.error().message();
    EXPECT_EQ(std::string(json->begin(), json->end()), c.json);
    EXPECT_EQ(text.find_first_of(" \n"), std::string::npos);
  }
}

TEST_F(SeedTest, DecodeReturnsWhatWasEncoded) {
  Seed upperName = valid_;
  upperName.Name = "Web_1";
  Seed commentedHostKey = valid_;
  commentedHostKey.ServerHostKey += " daemon@bastion";
  Seed odd = valid_;
  odd.Server = " [::1]:2222 <&> é ";
  for (const Seed& s : {valid_, upperName, commentedHostKey, odd}) {
    auto decoded = Decode(s.Encode());
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
    EXPECT_EQ(*decoded, s);
  }
}

TEST_F(SeedTest, DecodeToleratesWhatPastingAdds) {
  const std::string text = valid_.Encode();
  const std::string body = text.substr(kPrefix.size());
  std::string wrappedLf = std::string(kPrefix), wrappedCrLf = std::string(kPrefix);
  for (size_t i = 0; i < body.size(); i += 64) {
    wrappedLf += body.substr(i, 64) + "\n";
    wrappedCrLf += body.substr(i, 64) + "\r\n";
  }
  const std::string variants[] = {
      "  " + text + "  ", text + "\n", "\t" + text + "\r\n", "\xe3\x80\x80" + text + "\xc2\xa0",
      wrappedLf, wrappedCrLf, std::string(kPrefix) + "\n" + body,
  };
  for (const std::string& v : variants) {
    auto decoded = Decode(v);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
    EXPECT_EQ(*decoded, valid_);
  }
}

TEST_F(SeedTest, DecodeIgnoresUnknownMembersAndNameCase) {
  nlohmann::ordered_json doc = {{"NAME", "web-1"},
                                {"comment", "minted by hand"},
                                {"Server", valid_.Server},
                                {"server_host_key", valid_.ServerHostKey},
                                {"private_key", valid_.PrivateKey},
                                {"extra", {1, 2}}};
  auto decoded = Decode(seedOf(doc.dump()));
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
  EXPECT_EQ(*decoded, valid_);
}

TEST_F(SeedTest, DecodeFailsAtTheFirstBrokenLayer) {
  const std::string text = valid_.Encode();
  const std::string body = text.substr(kPrefix.size());
  const nlohmann::ordered_json absent = nlohmann::ordered_json::value_t::discarded;
  Seed badBoth = valid_;
  badBoth.ServerHostKey = "ssh-ed25519";
  badBoth.PrivateKey = "not a key";
  Seed emptyAndBad = badBoth;
  emptyAndBad.Server = "";

  struct Case {
    const char* what;
    std::string text;
    std::string message;
    bool prefixOnly = false;
  };
  const Case cases[] = {
      {"lower-case prefix", "talvex1:" + body, "not an TALVEX1 seed"},
      {"no prefix", body, "not an TALVEX1 seed"},
      {"shorter than the prefix", "TALVEX1", "not an TALVEX1 seed"},
      {"empty", " \n", "not an TALVEX1 seed"},
      {"space inside the base64 part", std::string(kPrefix) + body.substr(0, 10) + " " + body.substr(10),
       "seed is not valid base64: illegal base64 data at input byte 10"},
      {"padding removed", seedOf(R"({"name":"web-1"})").substr(0, 8 + 22), "seed is not valid base64: ", true},
      {"url-safe alphabet", std::string(kPrefix) + "eyJu-_==", "seed is not valid base64: ", true},
      {"nothing after the prefix", std::string(kPrefix),
       "seed is not valid JSON: [json.exception.parse_error.101] parse error at line 1, column 1: syntax error "
       "while parsing value - unexpected end of input; expected '[', '{', or a literal"},
      {"not JSON", seedOf("web-1"), "seed is not valid JSON: [json.exception.parse_error.101]", true},
      {"truncated JSON", seedOf(R"({"name":"web-1")"), "seed is not valid JSON: [json.exception.parse_error.", true},
      {"name is a number", seedOf(documentWith(valid_, "name", 1)),
       "seed is not valid JSON: [json.exception.type_error.302] type must be string, but is number"},
      {"an array", seedOf(R"(["web-1"])"),
       "seed is not valid JSON: [json.exception.type_error.302] type must be object, but is array"},
      {"null document", seedOf("null"), "seed is missing required fields"},
      {"empty object", seedOf("{}"), "seed is missing required fields"},
      {"empty name", seedOf(documentWith(valid_, "name", "")), "seed is missing required fields"},
      {"null server", seedOf(documentWith(valid_, "server", nullptr)), "seed is missing required fields"},
      {"no private key", seedOf(documentWith(valid_, "private_key", absent)), "seed is missing required fields"},
      {"empty field before bad keys", emptyAndBad.Encode(), "seed is missing required fields"},
      {"host key is only a type", seedOf(documentWith(valid_, "server_host_key", "ssh-ed25519")),
       "seed has invalid server host key: ssh: no key found"},
      {"host key is prose", seedOf(documentWith(valid_, "server_host_key", "the daemon's key")),
       "seed has invalid server host key: ssh: no key found"},
      {"bad host key before bad private key", badBoth.Encode(), "seed has invalid server host key: ", true},
      {"private key is not PEM", seedOf(documentWith(valid_, "private_key", "not a key")),
       "seed has invalid private key: ", true},
      {"private key is encrypted", seedOf(documentWith(valid_, "private_key", encryptedKey_)),
       "seed has invalid private key: ssh: this private key is passphrase protected"},
  };
  for (const Case& c : cases) {
    auto decoded = Decode(c.text);
    ASSERT_FALSE(decoded.has_value()) << c.what;
    if (c.prefixOnly) {
      EXPECT_TRUE(decoded.error().message().starts_with(c.message)) << c.what << ": " << decoded.error().message();
      EXPECT_GT(decoded.error().message().size(), c.message.size()) << c.what;
    } else {
      EXPECT_EQ(decoded.error().message(), c.message) << c.what;
    }
  }
}

}  // namespace
}  // namespace talvex::seed
