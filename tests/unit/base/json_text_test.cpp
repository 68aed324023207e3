// JSON string escaping shared by the config and seed writers: byte-exact against what Go's
// encoding/json writes for the same text, since files and seeds are compared as bytes.
#include <gtest/gtest.h>

#include "base/json_text.h"

namespace talvex::base {
namespace {

TEST(JsonString, EscapesAsHtmlSafeJson) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"web-1 ~!@#$%^*(]", R"("web-1 ~!@#$%^*(]")"},
      {"\"\\/", R"("\"\\/")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\0\b\f\x1b\x1f", 5), R"("\u0000\u0008\u000c\u001b\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"<a href=\"x\">&amp;</a>", R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
      {"Ünï \xe2\x82\xac \xf0\x9f\x94\x91 \xef\xbf\xbd", "\"Ünï \xe2\x82\xac \xf0\x9f\x94\x91 \xef\xbf\xbd\""},
      {"a\xff" "b", R"("a\ufffdb")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},           // truncated sequence: one replacement per byte
      {"\xc0\xaf", R"("\ufffd\ufffd")"},           // overlong "/"
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // UTF-16 surrogate
  };
  for (const Case& c : cases) {
    EXPECT_EQ(jsonString(c.in), c.out) << c.out;
  }
}

TEST(JsonString, AppendsToWhatIsThere) {
  std::string out = "{\"k\":";
  appendJsonString(out, "v&");
  EXPECT_EQ(out, R"({"k":"v\u0026")");
}

}  // namespace
}  // namespace talvex::base
