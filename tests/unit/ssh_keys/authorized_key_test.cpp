// authorized_keys lines: where the options end and the key begins, what the comment is, and the
// lines that hold no key. Certificate lines from ssh-keygen are in the interop tests.
#include <gtest/gtest.h>

#include "openssl_test_keys.h"
#include "ssh/keys/authorized_key.h"
#include "base/base64.h"
#include "ssh/keys/private_key.h"
#include "ssh/wire/writer.h"

namespace talvex::ssh {
namespace {

// The RFC 8032 test 1 key: 51-byte blob, no base64 padding.
const std::string kEd25519 = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAINdamAGCsQq31Uv+08lkBzoO4XLz2qYjJa8CGmj3B1Ea";
// Drops "ssh-ed25519 " (11 characters and a space), leaving the base64 blob alone.
const std::string kEd25519Blob = kEd25519.substr(12);

TEST(AuthorizedKey, ReadsOptionsKeyAndComment) {
  struct Case {
    std::string line;
    std::string comment;
    std::vector<std::string> options;
  };
  // The comment is the text after the key with outer blanks trimmed and inner tabs kept, and it
  // ends at a CR. Options split on commas outside quotes, empty items between commas are dropped,
  // and quoted values keep commas, blanks, tabs and escaped quotes.
  const Case cases[] = {
      {kEd25519, "", {}},
      {kEd25519 + " alice laptop", "alice laptop", {}},
      {kEd25519 + "\talice\t laptop \t", "alice\t laptop", {}},
      {"  \t" + kEd25519 + "   spaced  ", "spaced", {}},
      {kEd25519 + " windows\r\n", "windows", {}},
      {kEd25519 + " cut here\rnot this", "cut here", {}},
      {kEd25519 + " \"quoted\" comment, with, commas", "\"quoted\" comment, with, commas", {}},
      {"allow=\"web-*,db-1\" " + kEd25519 + " ops", "ops", {"allow=\"web-*,db-1\""}},
      {"allow=web-1,no-pty " + kEd25519, "", {"allow=web-1", "no-pty"}},
      {"no-pty\t" + kEd25519 + " tabbed", "tabbed", {"no-pty"}},
      {",,no-pty,,restrict, " + kEd25519, "", {"no-pty", "restrict"}},
      {"from=\"10.0.0.1, 10.0.0.2\",no-agent-forwarding " + kEd25519 + " c",
       "c",
       {"from=\"10.0.0.1, 10.0.0.2\"", "no-agent-forwarding"}},
      {"command=\"echo \\\"a, b\\\" c\",no-pty " + kEd25519, "", {"command=\"echo \\\"a, b\\\" c\"", "no-pty"}},
      {"environment=\"A=\tb\" " + kEd25519, "", {"environment=\"A=\tb\""}},
      {"allow=\"\" " + kEd25519 + " x", "x", {"allow=\"\""}},
  };
  for (const auto& c : cases) {
    auto entry = parseAuthorizedKey(c.line);
    ASSERT_TRUE(entry.has_value()) << c.line << ": " << entry.error().message();
    // The key printed back is the type and base64 only, identical to kEd25519, whatever options or
    // comment surrounded it.
    EXPECT_EQ(authorizedKeyText(*entry->key), kEd25519) << c.line;
    EXPECT_EQ(entry->comment, c.comment) << c.line;
    EXPECT_EQ(entry->options, c.options) << c.line;
  }
}

TEST(AuthorizedKey, LinesWithoutAKeyFail) {
  // A P-256 blob, whose base64 ends in padding.
  auto ecdsa = parsePrivateKey(testkeys::pem(testkeys::key(testkeys::Kind::EcdsaP256), "PrivateKeyInfo"));
  ASSERT_TRUE(ecdsa.has_value());
  const std::string ecdsaLine = authorizedKeyText(*(*ecdsa)->publicKey());
  ASSERT_TRUE(ecdsaLine.ends_with("=")) << ecdsaLine;
  ASSERT_TRUE(parseAuthorizedKey(ecdsaLine + " ok").has_value());
  // Stripping the '=' padding gives text that must be refused, while the padded line above parses.
  std::string unpadded = ecdsaLine;
  while (unpadded.back() == '=') unpadded.pop_back();

  // Every line here fails with the same kNoKeyFound message: blank, comment, type without blob,
  // options without key, mismatched or unknown type, truncated or corrupted base64, unterminated
  // quote, bare blob, and leading CR.
  const std::string cases[] = {
      "",
      "   \t ",
      "# a comment line",
      "ssh-ed25519",
      "ssh-ed25519 ",
      "no-pty ssh-ed25519",
      "ssh-rsa " + kEd25519Blob + " mislabelled",
      "ssh-ed25519 " + kEd25519Blob.substr(0, 64) + " truncated",
      "ssh-ed25519 " + kEd25519Blob + "!",
      "ssh-ed25519 !" + kEd25519Blob,
      unpadded,
      "ssh-foo " + kEd25519Blob,
      "command=\"unterminated " + kEd25519,
      "no-pty,command=\"x\" ssh-rsa " + kEd25519Blob,
      kEd25519Blob,
      "\r" + kEd25519,
  };
  for (const auto& line : cases) {
    auto entry = parseAuthorizedKey(line);
    ASSERT_FALSE(entry.has_value()) << line;
    EXPECT_EQ(entry.error().message(), kNoKeyFound) << line;
  }
}

TEST(AuthorizedKey, ReadsEveryKeyTypeIncludingSecurityKeys) {
  std::vector<std::string> lines;
  for (auto kind : testkeys::kAllKinds) {
    auto signer = parsePrivateKey(testkeys::pem(testkeys::key(kind), "PrivateKeyInfo"));
    ASSERT_TRUE(signer.has_value());
    lines.push_back(authorizedKeyText(*(*signer)->publicKey()));
  }
  // The first 15 bytes of the blob are the 4-byte length and the 11-byte type name. They are
  // replaced by the security-key type, and the application "ssh:" is appended.
  auto blob = base::base64Decode(kEd25519Blob, false);
  Writer sk;
  sk.string("sk-ssh-ed25519@openssh.com").raw(ByteView(*blob).subspan(15)).string("ssh:");
  lines.push_back("sk-ssh-ed25519@openssh.com " + base::base64Encode(sk.bytes()));
  for (const auto& line : lines) {
    // Each key is wrapped with an option and a comment, and its text must round-trip exactly.
    auto entry = parseAuthorizedKey("restrict " + line + " who");
    ASSERT_TRUE(entry.has_value()) << line;
    EXPECT_EQ(authorizedKeyText(*entry->key), line);
    EXPECT_EQ(entry->comment, "who");
    EXPECT_EQ(entry->options, std::vector<std::string>{"restrict"});
  }
}

}  // namespace
}  // namespace talvex::ssh
