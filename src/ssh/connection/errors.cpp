// Error categories of the connection protocol and the channel-open refusal error.
#include "ssh/connection/errors.h"

#include "ssh/wire/messages.h"

namespace talvex::ssh {

namespace {

// Maps each ConnErrc value to fixed text, and an int outside the enum reaches the fallback after
// the switch, so message() never returns an empty string.
class ConnectionCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "ssh connection"; }
  std::string message(int value) const override {
    switch (ConnErrc(value)) {
      case ConnErrc::protocolError:
        return "protocol error";
      case ConnErrc::channelClosed:
        return "channel closed";
      case ConnErrc::connectionClosed:
        return "connection closed";
      case ConnErrc::writeClosed:
        return "write after end of data";
    }
    return "connection error";
  }
};

// Lets a refusal reason travel inside a std::error_code; the code's message is the same reason
// name that openFailureReasonText gives.
class OpenChannelCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "ssh channel open"; }
  std::string message(int value) const override { return openFailureReasonText(uint32_t(value)); }
};

}  // namespace

// std::error_category compares by address, so each category must be a single object; the
// function-local static gives one, built on first use.
const std::error_category& connectionCategory() {
  static const ConnectionCategory category;
  return category;
}

const std::error_category& openChannelCategory() {
  static const OpenChannelCategory category;
  return category;
}

// protocolError("bad window") yields "ssh: bad window" with code ConnErrc::protocolError.
base::Error protocolError(std::string what) {
  return base::Error("ssh: " + what, make_error_code(ConnErrc::protocolError));
}

// Only the message of `cause` survives and its own code is replaced, so callers can test for
// protocolError without walking the chain.
base::Error asProtocolError(const base::Error& cause) {
  return base::Error(cause.message(), make_error_code(ConnErrc::protocolError));
}

std::string openFailureReasonText(uint32_t reason) {
  switch (reason) {
    case kOpenAdministrativelyProhibited:
      return "administratively prohibited";
    case kOpenConnectFailed:
      return "connect failed";
    case kOpenUnknownChannelType:
      return "unknown channel type";
    case kOpenResourceShortage:
      return "resource shortage";
  }
  // An unassigned code keeps its number in the text: 77 gives "reason 77".
  return fmt::format("reason {}", reason);
}

base::Error openChannelRefused(uint32_t reason, std::string message) {
  // The code travels on the cause so that the peer's text can be recovered unchanged.
  base::Error cause(std::move(message), std::error_code(int(reason), openChannelCategory()));
  return base::Error::wrap(fmt::format("ssh: channel open refused: {}: ", openFailureReasonText(reason)),
                           std::move(cause));
}

std::optional<OpenChannelError> openChannelRefusal(const base::Error& error) {
  // The loop visits the whole chain, but the test below matches only the innermost error, the one
  // openChannelRefused builds; a refusal code on an outer wrapper is not matched.
  for (const base::Error* e = &error; e != nullptr; e = e->cause()) {
    if (e->cause() == nullptr && e->code().category() == openChannelCategory()) {
      return OpenChannelError{uint32_t(e->code().value()), e->message()};
    }
  }
  return std::nullopt;
}

}  // namespace talvex::ssh
