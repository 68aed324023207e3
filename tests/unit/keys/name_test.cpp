// The machine-name rule, checked against a table and against the regular expression it stands for.
#include <regex>

#include <gtest/gtest.h>

#include "keys/name.h"

namespace talvex::keys {
namespace {

TEST(NameRule, AcceptsAndRefuses) {
  const std::string longest(32, 'a');
  const struct {
    std::string name;
    bool valid;
  } cases[] = {
      {"a", true},          {"0", true},           {"web-01", true},       {"a-", true},
      {longest, true},      {"9-" + std::string(30, 'z'), true},
      {"", false},          {"-a", false},         {"Web", false},         {"web_01", false},
      {"web.01", false},    {longest + "a", false}, {"web 01", false},     {"web-1\n", false},
      {" web", false},      {"wéb", false},        {std::string("a\0b", 3), false},
  };
  const std::regex pattern{std::string(NamePattern)};
  for (const auto& c : cases) {
    EXPECT_EQ(nameValid(c.name), c.valid) << '"' << c.name << '"';
    // std::regex's "$" does not match before a final newline, as the rule wants.
    EXPECT_EQ(std::regex_match(c.name, pattern), c.valid) << '"' << c.name << '"';
  }
}

}  // namespace
}  // namespace talvex::keys
