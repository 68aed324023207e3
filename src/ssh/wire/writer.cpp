// Encoding of SSH wire types.
#include "ssh/wire/writer.h"

namespace talvex::ssh {

Writer& Writer::byte(uint8_t value) {
  buffer_.push_back(value);
  return *this;
}

Writer& Writer::u32(uint32_t value) {
  uint8_t b[4] = {uint8_t(value >> 24), uint8_t(value >> 16), uint8_t(value >> 8), uint8_t(value)};
  buffer_.insert(buffer_.end(), b, b + 4);
  return *this;
}

// High half first, so the eight bytes come out big-endian.
Writer& Writer::u64(uint64_t value) {
  u32(uint32_t(value >> 32));
  return u32(uint32_t(value));
}

Writer& Writer::string(ByteView value) {
  u32(uint32_t(value.size()));
  return raw(value);
}

// An empty vector gives an empty string, encoded as a zero length.
Writer& Writer::nameList(const std::vector<std::string>& names) {
  std::string joined;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) joined += ',';
    joined += names[i];
  }
  return string(joined);
}

// Example: magnitude 00 00 80 01 skips two zeros, pads for the set top bit and writes length 3,
// then 00 80 01; an all-zero or empty magnitude writes only a zero length.
Writer& Writer::mpintUnsigned(ByteView magnitude) {
  size_t skip = 0;
  while (skip < magnitude.size() && magnitude[skip] == 0) ++skip;
  ByteView digits = magnitude.subspan(skip);
  bool pad = !digits.empty() && (digits[0] & 0x80) != 0;
  u32(uint32_t(digits.size() + (pad ? 1 : 0)));
  if (pad) byte(0);
  return raw(digits);
}

Writer& Writer::raw(ByteView value) {
  buffer_.insert(buffer_.end(), value.begin(), value.end());
  return *this;
}

}  // namespace talvex::ssh
