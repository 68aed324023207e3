// Private to src/ssh/keys: a Reader front whose getters remember the first failure and from then
// on return empty values, so a parser can read a record's fields in a row and check once before it
// uses any of them. Key and certificate records have a dozen fields; checking after each would
// bury what the record looks like.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "ssh/wire/reader.h"

namespace talvex::ssh::detail {

// "ssh: <context>: <cause>", the cause's own "ssh: " dropped so the prefix shows once.
inline base::Error inContext(std::string_view context, const base::Error& cause) {
  std::string_view reason = cause.message();
  if (reason.starts_with("ssh: ")) reason.remove_prefix(5);
  return base::Error(fmt::format("ssh: {}: {}", context, reason));
}

class FieldReader {
 public:
  explicit FieldReader(Reader& in) : in_(in) {}

  ByteView string() {
    return get([this] { return in_.string(); });
  }
  std::string_view text() {
    return get([this] { return in_.text(); });
  }
  ByteView mpint() {
    return get([this] { return in_.mpint(); });
  }
  uint8_t byte() {
    return get([this] { return in_.byte(); });
  }
  uint32_t u32() {
    return get([this] { return in_.u32(); });
  }
  uint64_t u64() {
    return get([this] { return in_.u64(); });
  }
  // Records a failure found by the caller's own checks (the first failure wins).
  void fail(std::string message) {
    if (!error_) error_ = base::Error(std::move(message));
  }
  // Requires the underlying reader to be at its end.
  void expectEnd() {
    if (!error_ && !in_.atEnd()) fail(fmt::format("{} unexpected trailing bytes", in_.remaining()));
  }

  bool ok() const { return !error_.has_value(); }
  // Success, or "ssh: malformed <what>: <first failure>".
  base::Result<void> check(std::string_view what) const {
    if (!error_) return {};
    return std::unexpected(inContext(fmt::format("malformed {}", what), *error_));
  }

 private:
  // Reads nothing more once a read has failed.
  template <typename Read>
  auto get(Read read) -> typename decltype(read())::value_type {
    using Value = typename decltype(read())::value_type;
    if (error_) return Value();
    auto value = read();
    if (!value) {
      error_ = value.error();
      return Value();
    }
    return *value;
  }

  Reader& in_;
  std::optional<base::Error> error_;
};

}  // namespace talvex::ssh::detail
