// Bounded reading of SSH wire types.
#include "ssh/wire/reader.h"

namespace talvex::ssh {

namespace {
base::Result<void> shortRead(const char* what) { return base::failf("ssh: short read: truncated {}", what); }
}  // namespace

// On failure offset_ is left unchanged, so a refused read consumes nothing; n of zero succeeds
// with an empty view even at the end.
base::Result<ByteView> Reader::raw(size_t n) {
  if (n > remaining()) return base::failf("ssh: short read: {} bytes wanted, {} left", n, remaining());
  ByteView out = data_.subspan(offset_, n);
  offset_ += n;
  return out;
}

// Leaves the reader at its end, so a later expectEnd succeeds.
ByteView Reader::takeRest() {
  ByteView out = rest();
  offset_ = data_.size();
  return out;
}

base::Result<uint8_t> Reader::byte() {
  if (remaining() < 1) return std::unexpected(shortRead("byte").error());
  return data_[offset_++];
}

base::Result<bool> Reader::boolean() {
  auto b = byte();
  if (!b) return std::unexpected(b.error());
  return *b != 0;
}

// Big-endian: the bytes 00 00 01 02 give 258.
base::Result<uint32_t> Reader::u32() {
  if (remaining() < 4) return std::unexpected(shortRead("uint32").error());
  const uint8_t* p = data_.data() + offset_;
  offset_ += 4;
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

base::Result<uint64_t> Reader::u64() {
  auto hi = u32();
  if (!hi) return std::unexpected(hi.error());
  auto lo = u32();
  if (!lo) return std::unexpected(lo.error());
  return (uint64_t(*hi) << 32) | *lo;
}

// Rewinds to before the length prefix when the declared length is too long, so a refused string
// consumes nothing; for example, a length of 10 with 6 bytes left fails with the offset back at
// start.
base::Result<ByteView> Reader::string() {
  size_t start = offset_;
  auto length = u32();
  if (!length) return std::unexpected(length.error());
  if (*length > remaining()) {
    offset_ = start;
    return base::failf("ssh: string length {} exceeds the {} bytes left", *length, remaining());
  }
  return raw(*length);
}

base::Result<std::string_view> Reader::text() {
  auto s = string();
  if (!s) return std::unexpected(s.error());
  return asText(*s);
}

// Splits on every comma and refuses any empty element: "aes,chacha" yields two names, while
// "a,,b", ",a" or "a," fail.
base::Result<std::vector<std::string>> Reader::nameList() {
  auto s = text();
  if (!s) return std::unexpected(s.error());
  std::vector<std::string> names;
  if (s->empty()) return names;
  size_t start = 0;
  while (true) {
    size_t comma = s->find(',', start);
    std::string_view name = s->substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (name.empty()) return base::fail("ssh: empty name in name-list");
    names.emplace_back(name);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return names;
}

base::Result<ByteView> Reader::mpint() {
  auto s = string();
  if (!s) return std::unexpected(s.error());
  // An empty string, the encoding of zero, passes; a first byte of 0x80 fails while 00 80 passes.
  if (!s->empty() && ((*s)[0] & 0x80) != 0) return base::fail("ssh: negative mpint");
  return *s;
}

base::Result<void> Reader::expectEnd() const {
  if (remaining() != 0) return base::failf("ssh: {} unexpected trailing bytes", remaining());
  return {};
}

}  // namespace talvex::ssh
