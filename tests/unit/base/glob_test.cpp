// Glob matching: the cases of Go's path.Match that fit our rules, our machine-name cases, and
// malformed patterns that must match nothing even where a match was already decided.
#include <gtest/gtest.h>

#include "base/glob.h"

namespace talvex::base {
namespace {

TEST(Glob, Matches) {
  struct Case {
    std::string_view pattern;
    std::string_view name;
    bool match;
  };
  const Case cases[] = {
      {"", "", true},
      {"", "a", false},
      {"a", "", false},
      {"*", "", true},
      {"db-?", "db-1", true},
      {"db-?", "db-10", false},
      {"db-?", "db-", false},
      {"db-[0-4]", "db-3", true},
      {"db-[0-4]", "db-7", false},
      {"db-[^0-4]", "db-7", true},
      {"db-[^0-4]", "db-3", false},
      {"Web-*", "web-1", false},
      {"web-*", "web-1", true},
      {"web-*", "web-", true},
      {"abc", "abc", true},
      {"abc", "abcd", false},
      {"*", "abc", true},
      {"*c", "abc", true},
      {"a*", "a", true},
      {"a*", "ab/c", false},
      {"a*/b", "abc/b", true},
      {"a*/b", "a/c/b", false},
      {"a*b*c*d*e*/f", "axbxcxdxe/f", true},
      {"a*b*c*d*e*/f", "axbxcxdxexxx/f", true},
      {"a*b*c*d*e*/f", "axbxcxdxe/xxx/f", false},
      {"a*b*c*d*e*/f", "axbxcxdxexxx/fff", false},
      {"a*b?c*x", "abxbbxdbxebxczzx", true},
      {"a*b?c*x", "abxbbxdbxebxczzy", false},
      {"*x", "xxx", true},
      {"**a", "bba", true},
      {"ab[c]", "abc", true},
      {"ab[b-d]", "abc", true},
      {"ab[e-g]", "abc", false},
      {"ab[^c]", "abc", false},
      {"ab[^e-g]", "abc", true},
      {"[a-cx-z]", "y", true},
      {"[a-cx-z]", "d", false},
      {"[^a]", "/", true},
      {"a\\*b", "a*b", true},
      {"a\\*b", "ab", false},
      {"a\\?", "a?", true},
      {"a\\?", "ab", false},
      {"\\[x]", "[x]", true},
      {"]", "]", true},
      {"a?b", "a/b", false},
      {"a*b", "a/b", false},
      {"[\\]a]", "]", true},
      {"[\\-]", "-", true},
      {"[x\\-]", "-", true},
      {"[x\\-]", "z", false},
      {"[\\-x]", "x", true},
      {"[\\^]", "^", true},
      {"[\\^]", "a", false},
      // Characters, not bytes.
      {"a?b", "a\u263ab", true},
      {"a[^a]b", "a\u263ab", true},
      {"a???b", "a\u263ab", false},
      {"[a-\u03b6]*", "\u03b1", true},
      {"*[a-\u03b6]", "A", false},
      {"?", "\xc3\xa9", true},
      {"??", "\xc3\xa9", false},
      {"\xff", "\xff", true},
      {"\xff", "\xfe", false},
      {"?", "\xff", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(globMatch(c.pattern, c.name), c.match) << c.pattern << " vs " << c.name;
  }
}

// An unclosed or empty class, a trailing backslash, a "]" first in a class, a "-" at either edge
// of a class, and a chained range such as "a-b-c" all match nothing. In the last group the name is
// already matched or refused before the fault is reached, and the result must still be false, so
// the whole pattern is checked and not only as much of it as the name needs.
TEST(Glob, MalformedPatternsMatchNothing) {
  struct Case {
    std::string_view pattern;
    std::string_view name;  // a name the well-formed part alone would match, where there is one
  };
  const Case cases[] = {
      {"[", "["},
      {"[]", "]"},
      {"[^", "a"},
      {"[^]", "a"},
      {"[^bc", "a"},
      {"a[", "a["},
      {"a\\", "a\\"},
      {"\\", "\\"},
      {"[]a]", "]"},
      {"[-]", "-"},
      {"[x-]", "x"},
      {"[-x]", "x"},
      {"[a-b-c]", "a"},
      {"[a\\]", "a"},
      // The name is decided before the fault is reached.
      {"db-*[", "db-1"},
      {"db-*\\", "db-1"},
      {"db-?[]", "db-1"},
      {"db-1*[x-]", "db-1"},
      {"x[", "db-1"},
  };
  for (const auto& c : cases) {
    // Both pattern and name are printed, so a failure names its case.
    EXPECT_FALSE(globMatch(c.pattern, c.name)) << c.pattern << " vs " << c.name;
  }
}

}  // namespace
}  // namespace talvex::base
