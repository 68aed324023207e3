// The authentication error category and the disconnect reason it maps to.
#include "ssh/auth/auth_error.h"

#include <string>

namespace talvex::ssh {

namespace {

class AuthCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "ssh auth"; }
  std::string message(int value) const override {
    switch (AuthErrc(value)) {
      case AuthErrc::protocolError:
        return "protocol error";
      case AuthErrc::serviceNotAvailable:
        return "service not available";
      case AuthErrc::cancelledByUser:
        return "authentication cancelled by user";
      case AuthErrc::noMoreAuthMethods:
        return "too many authentication failures";
    }
    return "authentication failed";
  }
};

}  // namespace

const std::error_category& authCategory() {
  static const AuthCategory category;
  return category;
}

uint32_t disconnectReason(const base::Error& error) {
  for (const base::Error* e = &error; e != nullptr; e = e->cause()) {
    // code() is the first code from `e` down, which may be another category's: keep walking so a
    // wrapped auth error still decides the reason.
    std::error_code code = e->code();
    if (code.category() == authCategory()) return uint32_t(code.value());
  }
  return uint32_t(AuthErrc::protocolError);
}

}  // namespace talvex::ssh
