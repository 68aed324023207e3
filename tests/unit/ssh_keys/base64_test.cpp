// Base64 of private key bodies: RFC 4648 section 10 vectors, and the strictness that keeps
// malformed key text out (no missing padding, no white space, nothing outside the alphabet).
#include <gtest/gtest.h>

#include "ssh/keys/base64.h"

namespace talvex::ssh {
namespace {

TEST(Base64, Rfc4648Vectors) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xff\xfe\x00", 3), "//4A"},
  };
  for (const auto& [plain, encoded] : cases) {
    auto secret = decodeBase64Secret(encoded);
    ASSERT_TRUE(secret.has_value()) << encoded;
    EXPECT_EQ(toText(secret->view()), plain);
  }
}

TEST(Base64, RefusesMalformedText) {
  for (std::string text :
       {"Zg", "Zg=", "Zm9", "Z===", "====", "Zg==Zg==", "Zm9v\n", " Zm9v", "Zm 9v", "Zm9-", "Zm9_", "Zm=v", "=Zm9"}) {
    EXPECT_FALSE(decodeBase64Secret(text).has_value()) << text;
  }
}

}  // namespace
}  // namespace talvex::ssh
