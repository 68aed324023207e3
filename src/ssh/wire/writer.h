// Writer: builds SSH wire encodings (RFC 4251 section 5) into a growing byte buffer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ssh/wire/bytes.h"

namespace talvex::ssh {

class Writer {
 public:
  Writer() = default;
  explicit Writer(size_t reserve) { buffer_.reserve(reserve); }

  Writer& byte(uint8_t value);
  Writer& boolean(bool value) { return byte(value ? 1 : 0); }
  Writer& u32(uint32_t value);
  Writer& u64(uint64_t value);
  Writer& string(ByteView value);
  Writer& string(std::string_view value) { return string(asBytes(value)); }
  Writer& string(const char* value) { return string(std::string_view(value)); }
  Writer& nameList(const std::vector<std::string>& names);
  // An mpint from an unsigned big-endian magnitude: leading zero bytes are dropped and a zero
  // byte is prepended when the top bit is set.
  Writer& mpintUnsigned(ByteView magnitude);
  Writer& raw(ByteView value);
  Writer& raw(std::string_view value) { return raw(asBytes(value)); }

  const Bytes& bytes() const { return buffer_; }
  Bytes take() { return std::move(buffer_); }
  size_t size() const { return buffer_.size(); }

 private:
  Bytes buffer_;
};

}  // namespace talvex::ssh
