// Key declarations read from an environment: list and per-name variables, names derived from the
// variable, the order that decides line numbers and repeated keys, what counts as a declaration,
// and the machine-name checks of a declared fleet.
#include "server/env_keys.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "server_fixtures.h"
#include "ssh/keys/authorized_key.h"
#include "ssh/keys/public_key.h"

namespace talvex::server {
namespace {

struct Entry {
  std::uint8_t fill;
  std::string comment;
  std::string allow = {};
};

void expectSet(const keys::AuthorizedSet& set, const std::vector<Entry>& want, const std::string& what) {
  ASSERT_EQ(set.size(), want.size()) << what;
  for (const Entry& e : want) {
    auto found = set.find(fakeKeyBlob(e.fill));
    ASSERT_NE(found, set.end()) << what << ": key " << int(e.fill);
    EXPECT_EQ(found->second.Comment, e.comment) << what;
    EXPECT_EQ(found->second.Option("allow"), e.allow) << what;
  }
}

// The parser's own reason for a bad line, so the expected messages follow it.
std::string reason(const std::string& line) {
  auto parsed = ssh::parseAuthorizedKey(line);
  return parsed ? "(parsed)" : parsed.error().message();
}

TEST(EnvAuthorized, ReadsDeclarations) {
  struct Case {
    const char* what;
    Environment env;
    std::optional<std::vector<Entry>> want;  // nullopt: nothing declared
  };
  const Case cases[] = {
      {"nothing declared", {"PATH=/bin", "TALVEX_CLIENTSX=" + fakeKeyLine(1) + " x"}, std::nullopt},
      {"per-name variable without comment",
       {"TALVEX_CLIENT_WEB_01=" + fakeKeyLine(1)},
       std::vector<Entry>{{1, "web-01"}}},
      {"the comment wins over the variable name",
       {"TALVEX_CLIENT_WEB=" + fakeKeyLine(1) + " db"},
       std::vector<Entry>{{1, "db"}}},
      {"list with two keys and a comment line",
       {"TALVEX_CLIENTS=# fleet\n" + fakeKeyLine(1) + " a\n\n" + fakeKeyLine(2) + " b\n"},
       std::vector<Entry>{{1, "a"}, {2, "b"}}},
      {"list of comment lines only declares an empty set", {"TALVEX_CLIENTS=# none yet\n#"}, std::vector<Entry>{}},
      {"blank per-name variable is ignored", {"TALVEX_CLIENT_WEB= \t ", "TALVEX_CLIENTS= \n "}, std::nullopt},
      {"per-name lines follow the list's lines",
       {"TALVEX_CLIENT_B=" + fakeKeyLine(1), "TALVEX_CLIENTS=" + fakeKeyLine(1) + " a"},
       std::vector<Entry>{{1, "b"}}},
      {"per-name variables in byte order: the later one wins",
       {"TALVEX_CLIENT_Z=" + fakeKeyLine(1), "TALVEX_CLIENT_A=" + fakeKeyLine(1)},
       std::vector<Entry>{{1, "z"}}},
      {"values are trimmed",
       {"TALVEX_CLIENTS=  " + fakeKeyLine(1) + " a\n  ", "TALVEX_CLIENT_B_C=\t" + fakeKeyLine(2) + "  "},
       std::vector<Entry>{{1, "a"}, {2, "b-c"}}},
      {"an empty derived name", {"TALVEX_CLIENT_=" + fakeKeyLine(1)}, std::vector<Entry>{{1, ""}}},
      {"the prefix is case-sensitive",
       {"talvex_client_web=" + fakeKeyLine(1), "TALVEX_Client_WEB=" + fakeKeyLine(2)},
       std::nullopt},
      {"the other family is not read",
       {"TALVEX_ADMIN_OPS=" + fakeKeyLine(1), "TALVEX_ADMINS=" + fakeKeyLine(2)},
       std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = envAuthorized(c.env, "TALVEX_CLIENTS", "TALVEX_CLIENT");
    ASSERT_TRUE(got.has_value()) << c.what << ": " << got.error().message();
    ASSERT_EQ(got->has_value(), c.want.has_value()) << c.what;
    if (c.want) expectSet(**got, *c.want, c.what);
  }
}

TEST(EnvAuthorized, AdminsKeepOptionsAndAnyLabel) {
  const Environment env = {
      "TALVEX_ADMIN_OPS=allow=\"web-*\" " + fakeKeyLine(1),
      "TALVEX_ADMIN_=" + fakeKeyLine(2),
      "TALVEX_ADMINS=" + fakeKeyLine(3) + " Alice Smith",
      "TALVEX_CLIENT_WEB=" + fakeKeyLine(4),
  };
  auto got = envAuthorized(env, "TALVEX_ADMINS", "TALVEX_ADMIN");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_TRUE(got->has_value());
  expectSet(**got, {{1, "ops", "web-*"}, {2, ""}, {3, "Alice Smith"}}, "admins");
}

TEST(EnvAuthorized, ReportsTheBadDeclaration) {
  struct Case {
    const char* what;
    Environment env;
    std::string message;
  };
  const std::string bad = "ssh-ed25519 AAAA!!!! web";
  const Case cases[] = {
      {"bad per-name value names its variable", {"TALVEX_CLIENT_WEB=" + bad}, "TALVEX_CLIENT_WEB: " + reason(bad)},
      {"bad list line is numbered within the list",
       {"TALVEX_CLIENTS=# fleet\n" + fakeKeyLine(1) + " a\n" + bad, "TALVEX_CLIENT_B=" + fakeKeyLine(2)},
       "environment (TALVEX_CLIENT*):3: " + reason(bad)},
      {"no key at all", {"TALVEX_CLIENT_WEB=just-a-name"}, "TALVEX_CLIENT_WEB: " + reason("just-a-name")},
  };
  for (const Case& c : cases) {
    auto got = envAuthorized(c.env, "TALVEX_CLIENTS", "TALVEX_CLIENT");
    ASSERT_FALSE(got.has_value()) << c.what;
    EXPECT_EQ(got.error().message(), c.message) << c.what;
  }
}

TEST(ValidateClientNames, ChecksEachNameAsWritten) {
  auto set = [](const std::vector<Entry>& entries) {
    std::string text;
    for (const Entry& e : entries) text += fakeKeyLine(e.fill) + " " + e.comment + "\n";
    return *keys::ParseAuthorized(text, "test");
  };
  auto fingerprint = [](std::uint8_t fill) {
    auto line = ssh::parseAuthorizedKey(fakeKeyLine(fill));
    return ssh::fingerprintSha256(*line->key);
  };
  struct Case {
    const char* what;
    keys::AuthorizedSet set;
    std::string message;  // empty: valid
  };
  const Case cases[] = {
      {"empty set", {}, ""},
      {"distinct valid names", set({{1, "web-01"}, {2, "db"}, {3, "0"}, {4, std::string(32, 'a')}}), ""},
      {"upper case is not folded", set({{1, "web"}, {2, "Web"}}),
       "client key " + fingerprint(2) + " has invalid machine name \"Web\""},
      {"empty name", set({{1, ""}}), "client key " + fingerprint(1) + " has invalid machine name \"\""},
      {"leading hyphen", set({{1, "-web"}}), "client key " + fingerprint(1) + " has invalid machine name \"-web\""},
      {"too long", set({{1, std::string(33, 'a')}}),
       "client key " + fingerprint(1) + " has invalid machine name \"" + std::string(33, 'a') + "\""},
      {"two keys with one name", set({{1, "web"}, {2, "web"}}), "duplicate machine name \"web\" in client keys"},
  };
  for (const Case& c : cases) {
    auto got = validateClientNames(c.set);
    if (c.message.empty()) {
      EXPECT_TRUE(got.has_value()) << c.what << ": " << got.error().message();
    } else {
      ASSERT_FALSE(got.has_value()) << c.what;
      EXPECT_EQ(got.error().message(), c.message) << c.what;
    }
  }
}

}  // namespace
}  // namespace talvex::server
