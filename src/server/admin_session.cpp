// An admin session from its open to its close: accept the channel, start the input reader and the
// request task, wait for the first "shell" or "exec" request (or the end of the requests), run it,
// report the exit status and close the channel. The session's record and its accessors live here
// too.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "server/admin_session.h"

#include <utility>

#include "ssh/connection/session_requests.h"
#include "ssh/io/strand_call.h"

namespace talvex::server {

namespace {

std::string property(const ssh::Permissions& permissions, const std::string& key) {
  auto found = permissions.find(key);
  return found == permissions.end() ? std::string() : found->second;
}

}  // namespace

adminSession::adminSession(Server& srv, std::shared_ptr<ssh::Connection> conn, std::shared_ptr<ssh::Channel> ch,
                           std::shared_ptr<chanReader> cr, std::string allow)
    : srv(srv), conn(std::move(conn)), ch(std::move(ch)), cr(std::move(cr)), allow(std::move(allow)) {}

std::optional<PtyInfo> adminSession::ptyInfo() const {
  std::lock_guard lock(mu);
  return pty;
}

bool adminSession::agent() const {
  std::lock_guard lock(mu);
  return agentOK;
}

void adminSession::setActive(std::shared_ptr<ssh::Channel> session) {
  std::lock_guard lock(mu);
  active = std::move(session);
}

void adminSession::setPty(PtyInfo info) {
  std::lock_guard lock(mu);
  pty = std::move(info);
}

std::shared_ptr<ssh::Channel> adminSession::resize(std::uint32_t cols, std::uint32_t rows) {
  std::lock_guard lock(mu);
  if (pty) {
    pty->Cols = cols;
    pty->Rows = rows;
  }
  return active;
}

void adminSession::allowAgent() {
  std::lock_guard lock(mu);
  agentOK = true;
}

asio::awaitable<void> adminSession::menu() {
  // Without the interactive menu in this build, every shell gets what a client without a terminal
  // gets: the notice and the list, written straight to the channel.
  const std::string text = "no PTY allocated; printing machine list (use `ssh -t` for the menu)\r\n" + listText("\r\n");
  auto written = co_await ch->write(ssh::toBytes(text));
  (void)written;
}

asio::awaitable<void> sendExitStatus(ssh::Channel& channel, std::uint32_t status) {
  const ssh::Bytes payload = ssh::ExitStatus{status}.encode();
  auto sent = co_await channel.sendRequest("exit-status", false, payload);
  (void)sent;
}

asio::awaitable<void> handleAdminSession(Server& server, std::shared_ptr<ssh::Connection> conn, ssh::NewChannel open) {
  auto accepted = co_await open.accept();
  if (!accepted) co_return;
  std::shared_ptr<ssh::Channel> ch = std::move(*accepted);

  auto executor = co_await asio::this_coro::executor;
  InputSource input = [ch](std::span<std::uint8_t> buffer) { return ch->read(buffer); };
  auto cr = newChanReader(executor, std::move(input));
  auto session = std::make_shared<adminSession>(server, conn, ch, cr, property(conn->permissions(), "allow"));

  auto start = std::make_shared<SessionStart>(ssh::Strand(executor));
  asio::co_spawn(executor, answerSessionRequests(session, ch->requests(), start), asio::detached);
  while (!start->slot && !start->ended) co_await start->changed.wait();

  // An offer made before the requests ended still runs.
  std::uint32_t status = 0;
  const std::optional<SessionStart::Offer> offer = start->slot;
  if (offer && offer->shell) {
    co_await session->menu();
  } else if (offer) {
    const std::uint32_t ran = co_await session->runExec(offer->cmd);
    status = ran;
  }
  co_await sendExitStatus(*ch, status);
  ch->close();
  cr->stop();
}

}  // namespace talvex::server
