// The requests on an admin's session channel, answered for the whole life of the session: the
// first "shell" or "exec" is offered to the session's main task, a terminal's type and size and the
// agent flag are recorded, size changes follow through to the remote shell the menu may be
// running, and everything else is refused. Replies go only to requests that want one.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "server/admin_session.h"
#include "ssh/connection/session_requests.h"

namespace talvex::server {

namespace {

// Pixel sizes the remote shell is told along with a new size.
constexpr std::uint32_t kPixelsPerCell = 8;

}  // namespace

asio::awaitable<void> answerSessionRequests(std::shared_ptr<adminSession> session, ssh::ChannelRequests requests,
                                            std::shared_ptr<SessionStart> start) {
  while (true) {
    auto request = co_await requests.next();
    if (!request) break;
    const std::string& type = request->type();
    if (type == "env" || type == "signal") {
      // Variables are not used and signals are not acted on or forwarded.
      request->reply(true);
    } else if (type == "exec") {
      auto exec = ssh::ExecRequest::decode(request->payload());
      if (!exec) {
        request->reply(false);
        continue;
      }
      request->reply(true);
      start->offer({.shell = false, .cmd = std::move(exec->command)});
    } else if (type == "shell") {
      request->reply(true);
      start->offer({.shell = true, .cmd = {}});
    } else if (type == "pty-req") {
      auto pty = ssh::PtyRequest::decode(request->payload());
      if (!pty) {
        request->reply(false);
        continue;
      }
      session->setPty({.Term = std::move(pty->term), .Cols = pty->columns, .Rows = pty->rows});
      request->reply(true);
    } else if (type == "window-change") {
      // Never answered. The remote session is sent the change after the lock is released: a send
      // waits, and the lock is not one to hold across a wait. A session that ended meanwhile only
      // makes the send fail.
      auto change = ssh::WindowChange::decode(request->payload());
      if (!change) continue;
      auto remote = session->resize(change->columns, change->rows);
      if (!remote) continue;
      const ssh::Bytes payload = ssh::WindowChange{change->columns, change->rows, change->columns * kPixelsPerCell,
                                                   change->rows * kPixelsPerCell}
                                     .encode();
      auto sent = co_await remote->sendRequest("window-change", false, payload);
      (void)sent;
    } else if (type == "auth-agent-req@openssh.com") {
      session->allowAgent();
      request->reply(true);
    } else {
      request->reply(false);
    }
  }
  start->end();
}

}  // namespace talvex::server
