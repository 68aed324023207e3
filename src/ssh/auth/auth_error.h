// How an authentication failure ends the connection. Errors from ServerAuth and ClientAuth carry a
// code of this category whose value is the SSH disconnect reason (RFC 4253 section 11.1) the caller
// sends before closing, and whose message() is a description fit to travel in that DISCONNECT: the
// error's own message may list rejection texts that are for our log, not for the peer.
#pragma once

#include <cstdint>
#include <system_error>

#include "base/error.h"

namespace talvex::ssh {

enum class AuthErrc : uint32_t {
  protocolError = 2,
  serviceNotAvailable = 7,
  cancelledByUser = 13,
  noMoreAuthMethods = 14,
};

const std::error_category& authCategory();

inline std::error_code make_error_code(AuthErrc code) { return {int(code), authCategory()}; }

// The disconnect reason for an error returned by the authentication state machines: the reason its
// auth code names, or protocol error when it has none.
uint32_t disconnectReason(const base::Error& error);

}  // namespace talvex::ssh

template <>
struct std::is_error_code_enum<talvex::ssh::AuthErrc> : std::true_type {};
