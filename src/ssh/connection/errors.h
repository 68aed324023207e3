// The errors of the connection protocol that callers must tell apart: a peer that broke the
// protocol (the connection ends with a DISCONNECT), an operation on a channel or connection that is
// already closed, and a channel-open refusal with the peer's reason code and text. They travel as
// base::Error values whose code belongs to one of the categories below, so a wrapped error stays
// recognisable.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <system_error>

#include "base/error.h"

namespace talvex::ssh {

enum class ConnErrc {
  protocolError = 1,     // the peer broke RFC 4254; the connection must end
  channelClosed = 2,     // the channel was closed (locally or by the peer)
  connectionClosed = 3,  // the connection has ended
  writeClosed = 4,       // data written after closeWrite (EOF sent)
};

const std::error_category& connectionCategory();
inline std::error_code make_error_code(ConnErrc code) { return {int(code), connectionCategory()}; }

// "ssh: <what>" carrying ConnErrc::protocolError.
base::Error protocolError(std::string what);
// `cause` (a record that failed to decode, say) as the peer's protocol error, message unchanged.
base::Error asProtocolError(const base::Error& cause);
template <typename... Args>
base::Error protocolErrorf(fmt::format_string<Args...> format, Args&&... args) {
  return protocolError(fmt::format(format, std::forward<Args>(args)...));
}

// A refused CHANNEL_OPEN (RFC 4254 section 5.1): the reason code and the peer's description.
struct OpenChannelError {
  uint32_t reason = 0;
  std::string message;
};

// The error openChannel reports for a refusal: "ssh: channel open refused: <reason name> (<text>)",
// whose cause carries the reason as its code (category openChannelCategory()) and the peer's text as
// its message, so openChannelRefusal can recover both.
base::Error openChannelRefused(uint32_t reason, std::string message);
const std::error_category& openChannelCategory();

// The refusal carried by `error` or one of its causes; nullopt for any other error.
std::optional<OpenChannelError> openChannelRefusal(const base::Error& error);

// "administratively prohibited" and the like (RFC 4254 section 5.1); "reason N" when unassigned.
std::string openFailureReasonText(uint32_t reason);

}  // namespace talvex::ssh

template <>
struct std::is_error_code_enum<talvex::ssh::ConnErrc> : std::true_type {};
