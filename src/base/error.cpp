// Error chains: wrapping, system errors and inspection of causes.
#include "base/error.h"

#include <cstring>

namespace talvex::base {

Error Error::wrap(std::string_view prefix, Error cause) {
  Error wrapped(std::string(prefix) + cause.message());
  wrapped.cause_ = std::make_shared<const Error>(std::move(cause));
  return wrapped;
}

Error Error::fromErrno(std::string_view what, int errnoValue) {
  std::string message(what);
  message += ": ";
  // Lower-cased like the rest of our messages: "open /data/host_key: permission denied".
  std::string reason = std::strerror(errnoValue);
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') reason[0] = char(reason[0] - 'A' + 'a');
  message += reason;
  return Error(std::move(message), std::error_code(errnoValue, std::generic_category()));
}

std::error_code Error::code() const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->code_) return e->code_;
  }
  return {};
}

bool Error::is(std::error_code code) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->code_ && (e->code_ == code || e->code_ == code.default_error_condition())) return true;
  }
  return false;
}

}  // namespace talvex::base
