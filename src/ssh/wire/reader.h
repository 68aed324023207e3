// Reader: the one bounded reader of SSH wire types (RFC 4251 section 5). Every getter checks the
// length it is about to use against what remains, so a hostile length can never read past the
// buffer or make us allocate; the first failure is reported and the reader stays failed.
// A Reader is a view: the bytes it reads must outlive it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "ssh/wire/bytes.h"

namespace talvex::ssh {

class Reader {
 public:
  explicit Reader(ByteView data) : data_(data) {}

  size_t remaining() const { return data_.size() - offset_; }
  bool atEnd() const { return remaining() == 0; }
  ByteView rest() const { return data_.subspan(offset_); }

  base::Result<uint8_t> byte();
  base::Result<bool> boolean();
  base::Result<uint32_t> u32();
  base::Result<uint64_t> u64();
  // A length-prefixed string, as a view into the buffer.
  base::Result<ByteView> string();
  base::Result<std::string_view> text();
  // A comma-separated name-list; empty when the string is empty.
  base::Result<std::vector<std::string>> nameList();
  // An mpint as its two's-complement big-endian bytes (possibly with a leading zero byte).
  // Negative values are refused: SSH never needs them.
  base::Result<ByteView> mpint();
  // Exactly n raw bytes.
  base::Result<ByteView> raw(size_t n);
  // Everything that remains.
  ByteView takeRest();
  // Fails when bytes remain: messages must be consumed to their end.
  base::Result<void> expectEnd() const;

 private:
  ByteView data_;
  size_t offset_ = 0;
};

}  // namespace talvex::ssh
