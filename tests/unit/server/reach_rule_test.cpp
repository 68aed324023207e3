// The reach rule over an admin's allow value: empty allows all, entries are trimmed globs over the
// whole name, empty and malformed entries match nothing, and nothing is case-folded.
#include "server/reach_rule.h"

#include <gtest/gtest.h>

namespace talvex::server {
namespace {

TEST(NameAllowed, FollowsTheAllowList) {
  struct Case {
    const char* allow;
    std::vector<const char*> allowed;
    std::vector<const char*> refused;
  };
  const Case cases[] = {
      {"", {"web-1", "db-1", "a"}, {}},
      {"pellam,web-*", {"pellam", "web-1", "web-"}, {"db-1", "web", "pellam2"}},
      {"web-*, db1", {"db1", "web-2"}, {"db10"}},
      {" \t db1 \t ", {"db1"}, {"db10", "db"}},
      {" ", {}, {"web-1", "a"}},
      {",", {}, {"web-1", "a"}},
      {",,web-1", {"web-1"}, {"web-2"}},
      {"[,web-1", {"web-1"}, {"w", "["}},
      {"Web-*", {}, {"web-1", "web-"}},
      {"db-?", {"db-1"}, {"db-10", "db-"}},
      {"db-[0-4]", {"db-3", "db-0", "db-4"}, {"db-7", "db-34"}},
      {"db-[^0-4]", {"db-7", "db-a"}, {"db-3", "db-77"}},
      {"*", {"web-1", "x"}, {}},
      {"web-1", {"web-1"}, {"web-10", "xweb-1"}},
  };
  for (const Case& c : cases) {
    for (const char* name : c.allowed) EXPECT_TRUE(nameAllowed(c.allow, name)) << '"' << c.allow << "\" " << name;
    for (const char* name : c.refused) EXPECT_FALSE(nameAllowed(c.allow, name)) << '"' << c.allow << "\" " << name;
  }
}

}  // namespace
}  // namespace talvex::server
