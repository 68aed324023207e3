// How a caller tells an agent's errors apart. Every error the agent client returns for something the
// agent said or did carries a code of this category: a refusal (the agent answered FAILURE — the key
// is gone, the user declined a confirmation, the agent is locked) costs only that request, while a
// protocol violation means the conversation can no longer be trusted and the client has closed its
// stream. Errors of the stream itself keep the stream's own codes.
#pragma once

#include <system_error>

#include "base/error.h"

namespace talvex::ssh {

enum class AgentErrc {
  // The agent answered with one of its failure messages.
  refused = 1,
  // A reply that breaks the protocol: over the size cap, truncated, of an unexpected type, with
  // bytes left over, or a signature other than the one asked for.
  protocolError = 2,
  // A request that cannot be put to the agent: a key type or algorithm it cannot sign with, data
  // too large for one message.
  badRequest = 3,
  // The connection to the agent was closed earlier (by close(), a protocol error or an
  // interrupted request), so no request can be made over it any more.
  closed = 4,
};

const std::error_category& agentCategory();

inline std::error_code make_error_code(AgentErrc code) { return {int(code), agentCategory()}; }

// An error with message "ssh agent: <text>" and `code`.
base::Error agentError(AgentErrc code, std::string text);

}  // namespace talvex::ssh

template <>
struct std::is_error_code_enum<talvex::ssh::AgentErrc> : std::true_type {};
