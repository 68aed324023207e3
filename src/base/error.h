// Error values and Result<T>: every fallible function in talvex returns a Result and the caller
// decides. An Error carries a message, an optional wrapped cause (which stays inspectable, like a
// wrapped error in the formats our messages follow: "writing host key: <cause>") and an optional
// std::error_code from the operating system or a library. Exceptions never cross module boundaries.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>

namespace talvex::base {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, std::error_code code) : message_(std::move(message)), code_(code) {}

  // An error whose message is prefix + cause.message() and whose cause is `cause`.
  static Error wrap(std::string_view prefix, Error cause);

  // An error for a failed system call: message is "<what>: <strerror>", code is errno's.
  static Error fromErrno(std::string_view what, int errnoValue);

  const std::string& message() const { return message_; }
  const Error* cause() const { return cause_.get(); }

  // The first error code on the chain from this error down through its causes.
  std::error_code code() const;

  // Whether this error or any of its causes carries `code`.
  bool is(std::error_code code) const;
  bool is(std::errc condition) const { return is(std::make_error_code(condition)); }

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
  std::error_code code_;
};

template <typename T = void>
using Result = std::expected<T, Error>;

// The failing side of a Result, built from a message or a format.
inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }
inline std::unexpected<Error> fail(Error error) { return std::unexpected(std::move(error)); }

template <typename... Args>
std::unexpected<Error> failf(fmt::format_string<Args...> format, Args&&... args) {
  return std::unexpected(Error(fmt::format(format, std::forward<Args>(args)...)));
}

// "prefix: cause" with the cause kept, as a failing Result.
inline std::unexpected<Error> wrapf(std::string_view prefix, Error cause) {
  return std::unexpected(Error::wrap(prefix, std::move(cause)));
}

}  // namespace talvex::base
