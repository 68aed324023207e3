// Base64 by hand: encoding is a table lookup, and decoding must reproduce Go's strictness and its
// error offsets (including the input byte it blames for a short padding), which no library
// decoder gives.
#include "base/base64.h"

#include <array>

namespace talvex::base {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Every byte outside the alphabet maps to -1, so the decoder handles '=', newlines and any other
// stray byte in one branch.
constexpr std::array<int, 256> kValues = [] {
  std::array<int, 256> values{};
  values.fill(-1);
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) values[static_cast<unsigned char>(kAlphabet[i])] = int(i);
  return values;
}();

std::string encode(std::span<const std::uint8_t> data, bool pad) {
  std::string out;
  // The reserve is the full padded length, e.g. 4 bytes give (4+2)/3*4 = 8 characters.
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const std::uint32_t v = std::uint32_t(data[i]) << 16 | std::uint32_t(data[i + 1]) << 8 | data[i + 2];
    // Three bytes make 24 bits, and these are cut into four 6-bit indexes starting from the top.
    for (int shift = 18; shift >= 0; shift -= 6) out += kAlphabet[(v >> shift) & 0x3F];
  }
  const std::size_t left = data.size() - i;
  // One leftover byte gives two characters and two '=', two bytes give three characters and one
  // '='; e.g. "M" encodes as "TQ==".
  if (left > 0) {
    std::uint32_t v = std::uint32_t(data[i]) << 16;
    if (left == 2) v |= std::uint32_t(data[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 0x3F];
    out += kAlphabet[(v >> 12) & 0x3F];
    if (left == 2) out += kAlphabet[(v >> 6) & 0x3F];
    if (pad) out.append(3 - left, '=');
  }
  return out;
}

}  // namespace

std::string base64Encode(std::span<const std::uint8_t> data) { return encode(data, true); }

std::string base64Encode(std::string_view data) {
  return encode({reinterpret_cast<const std::uint8_t*>(data.data()), data.size()}, true);
}

std::string base64EncodeUnpadded(std::span<const std::uint8_t> data) { return encode(data, false); }

Result<std::vector<std::uint8_t>> base64Decode(std::string_view text, bool skipNewlines) {
  const std::size_t n = text.size();
  const auto bad = [](std::size_t offset) { return failf("illegal base64 data at input byte {}", offset); };
  const auto isSkipped = [&](std::size_t i) { return skipNewlines && (text[i] == '\n' || text[i] == '\r'); };

  std::vector<std::uint8_t> out;
  out.reserve(n / 4 * 3);
  std::size_t i = 0;
  for (bool last = false; !last;) {
    // One quantum: four characters, or two or three followed by padding that ends the input.
    std::uint32_t sextets[4] = {0, 0, 0, 0};
    std::size_t have = 0;
    while (have < 4) {
      if (i == n) {
        // An input that ends on a quantum boundary is complete; one that ends inside a quantum is
        // blamed on the quantum's first character, e.g. "QUJDQQ" fails at byte 4.
        if (have == 0) return out;
        return bad(i - have);
      }
      const char c = text[i++];
      if (const int v = kValues[static_cast<unsigned char>(c)]; v >= 0) {
        sextets[have++] = std::uint32_t(v);
        continue;
      }
      if (isSkipped(i - 1)) continue;
      // A '=' after fewer than two data characters, like any byte outside the alphabet, is blamed
      // on its own offset.
      if (c != '=' || have < 2) return bad(i - 1);
      if (have == 2) {  // a second "=" must follow
        while (i < n && isSkipped(i)) ++i;
        if (i == n) return bad(n);
        // When the byte after the skipped newlines is not '=', the error names the byte just
        // before it.
        if (text[i] != '=') return bad(i - 1);
        ++i;
      }
      while (i < n && isSkipped(i)) ++i;
      // Padding must end the input; anything other than skipped newlines after it fails at that
      // byte.
      if (i < n) return bad(i);
      last = true;
      break;
    }
    const std::uint32_t v = sextets[0] << 18 | sextets[1] << 12 | sextets[2] << 6 | sextets[3];
    const std::uint8_t bytes[3] = {std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)};
    // A quantum of n data characters yields n-1 bytes: "QQ==" gives the sextets 16 and 16, so v is
    // 0x410000 and one byte 0x41 is written. Low bits left over in the last sextet are dropped
    // without any check.
    out.insert(out.end(), bytes, bytes + (have - 1));
  }
  return out;
}

}  // namespace talvex::base
