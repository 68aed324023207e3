// An admin's "session" channel: the record one session keeps (its terminal, whether the admin
// forwarded an agent, the shell the menu runs on a machine for it) and the functions that serve it.
// A session runs exactly one thing: the menu after a "shell" request, or one scriptable command
// ("list", "revoke NAME") after an "exec" request; then it reports an exit status and closes.
//
// Thread safety: `pty`, `agentOK` and `active` are guarded by `mu` and reached only through the
// methods below; the other fields are fixed at construction. The session's tasks share one strand.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio.hpp>

#include "server/chan_reader.h"
#include "server/machine.h"
#include "server/server.h"
#include "ssh/io/channel.h"
#include "ssh/io/connection.h"
#include "ssh/io/event.h"
#include "ssh/io/requests.h"

namespace talvex::server {

// The admin's terminal as the last valid "pty-req" described it.
struct PtyInfo {
  std::string Term;  // the terminal type, such as the admin's TERM
  std::uint32_t Cols = 0;
  std::uint32_t Rows = 0;
};

// What a scriptable command produced: its standard output and error texts and its exit status.
struct CommandOutput {
  std::string out;
  std::string err;
  std::uint32_t status = 0;
};

class adminSession {
 public:
  adminSession(Server& srv, std::shared_ptr<ssh::Connection> conn, std::shared_ptr<ssh::Channel> ch,
               std::shared_ptr<chanReader> cr, std::string allow);

  Server& srv;
  const std::shared_ptr<ssh::Connection> conn;
  const std::shared_ptr<ssh::Channel> ch;  // data: the admin's stdin/stdout; extended data 1: stderr
  const std::shared_ptr<chanReader> cr;
  const std::string allow;  // the admin's reach rule

  // Runs the command line of an "exec" request, writing to the channel; returns the exit status.
  asio::awaitable<std::uint32_t> runExec(std::string cmd);
  // The same command without any I/O of its own (revocation aside): what it would write.
  CommandOutput execCommand(std::string_view cmd);
  // The session's answer to a "shell" request.
  asio::awaitable<void> menu();

  // The connected machines the reach rule allows, by name.
  std::vector<MachinePtr> machines() const;
  // The machine list with `nl` ending every line.
  std::string listText(std::string_view nl) const;

  // A snapshot of the terminal information: later window changes do not alter it.
  std::optional<PtyInfo> ptyInfo() const;
  bool agent() const;
  // The remote shell session the menu runs on a machine for this session, or null.
  void setActive(std::shared_ptr<ssh::Channel> session);

  // For the request task.
  void setPty(PtyInfo info);
  // Takes the new size if a terminal was described; returns the active remote session, if any,
  // which is to follow the change.
  std::shared_ptr<ssh::Channel> resize(std::uint32_t cols, std::uint32_t rows);
  void allowAgent();

 private:
  mutable std::mutex mu;
  std::optional<PtyInfo> pty;            // guarded by mu
  bool agentOK = false;                  // guarded by mu
  std::shared_ptr<ssh::Channel> active;  // guarded by mu
};

// What the request task hands the session's main task: the first "shell" or "exec" request and
// the end of the request stream. An offer never waits: once the slot holds one, later offers are
// dropped, so the first of them decides what the session runs. Touched only on the strand given.
struct SessionStart {
  struct Offer {
    bool shell = false;
    std::string cmd;  // for an exec offer
  };

  explicit SessionStart(const ssh::Strand& strand) : changed(strand) {}

  void offer(Offer o) {
    if (slot) return;
    slot = std::move(o);
    changed.notify();
  }
  void end() {
    ended = true;
    changed.notify();
  }

  std::optional<Offer> slot;
  bool ended = false;
  ssh::Event changed;
};

// Answers the session channel's requests until their stream ends, then raises the end in `start`.
asio::awaitable<void> answerSessionRequests(std::shared_ptr<adminSession> session, ssh::ChannelRequests requests,
                                            std::shared_ptr<SessionStart> start);

// An admin's "session" channel from its open to its close. Runs on a task of its own.
asio::awaitable<void> handleAdminSession(Server& server, std::shared_ptr<ssh::Connection> conn, ssh::NewChannel open);

// Sends "exit-status" without wanting a reply; a failure is ignored.
asio::awaitable<void> sendExitStatus(ssh::Channel& channel, std::uint32_t status);

}  // namespace talvex::server
