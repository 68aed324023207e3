// Strict base64 over OpenSSL's block coder. EVP_DecodeBlock alone is too lenient for text from
// outside (it skips surrounding white space, reads "=" as zero bits anywhere and returns the
// padding as zero bytes), so the shape of the text is checked first and the padding trimmed after.
#include "ssh/keys/base64.h"

#include <climits>

#include <openssl/evp.h>

namespace talvex::ssh {

namespace {

bool inAlphabet(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// The number of padding characters, or an error when `text` is not well-formed padded base64.
base::Result<size_t> checkShape(std::string_view text) {
  if (text.size() % 4 != 0 || text.size() > size_t(INT_MAX)) {
    return base::fail("ssh: malformed base64: length is not a multiple of 4");
  }
  size_t padding = 0;
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  for (size_t i = 0; i < text.size() - padding; ++i) {
    if (!inAlphabet(text[i])) return base::failf("ssh: malformed base64 at byte {}", i);
  }
  return padding;
}

// Decodes into `out`, which has room for text.size() / 4 * 3 bytes; returns the decoded length.
base::Result<size_t> decodeInto(std::string_view text, uint8_t* out) {
  auto padding = checkShape(text);
  if (!padding) return std::unexpected(padding.error());
  if (text.empty()) return size_t(0);
  int written = EVP_DecodeBlock(out, reinterpret_cast<const unsigned char*>(text.data()), int(text.size()));
  if (written < 0 || size_t(written) != text.size() / 4 * 3) return base::fail("ssh: malformed base64");
  return size_t(written) - *padding;
}

}  // namespace

base::Result<SecretBytes> decodeBase64Secret(std::string_view text) {
  SecretBytes out(text.size() / 4 * 3);
  auto length = decodeInto(text, out.data());
  if (!length) return std::unexpected(length.error());
  out.resize(*length);
  return out;
}

}  // namespace talvex::ssh
