// The agent error category.
#include "ssh/agent/agent_error.h"

#include <string>

namespace talvex::ssh {

namespace {

class AgentCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "ssh agent"; }
  std::string message(int value) const override {
    // Any int converts to AgentErrc, so a value outside the four enumerators matches no case and
    // falls through to the generic text below.
    switch (AgentErrc(value)) {
      case AgentErrc::refused:
        return "agent refused the request";
      case AgentErrc::protocolError:
        return "agent protocol error";
      case AgentErrc::badRequest:
        return "request the agent cannot serve";
      case AgentErrc::closed:
        return "agent connection closed";
    }
    return "agent error";
  }
};

}  // namespace

const std::error_category& agentCategory() {
  // A single static instance: error_category equality compares identity, so every code of this
  // category must refer to this one object.
  static const AgentCategory category;
  return category;
}

base::Error agentError(AgentErrc code, std::string text) {
  // make_error_code here resolves to the AgentErrc overload, which ties the code to
  // agentCategory().
  return base::Error("ssh agent: " + std::move(text), make_error_code(code));
}

}  // namespace talvex::ssh
