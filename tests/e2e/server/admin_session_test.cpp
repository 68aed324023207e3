// Admin sessions against the running daemon: `list` and its exit statuses through OpenSSH's ssh,
// the reach rule on the list, a shell without a terminal; and, through our own SSH client, the
// channel types an admin may open, the answers to session requests and sessions side by side.
#include <gtest/gtest.h>

#include "e2e/server/daemon.h"
#include "ssh/connection/errors.h"
#include "ssh/connection/session_requests.h"
#include "support/openssh.h"

namespace talvex::testing {
namespace {

using Conn = std::shared_ptr<ssh::Connection>;

// The list's rows without the columns that change from second to second: "#, NAME, FROM" of each.
std::vector<std::string> rowsOf(const std::string& list) {
  std::vector<std::string> rows;
  for (size_t at = 0; at < list.size();) {
    size_t end = list.find('\n', at);
    if (end == std::string::npos) end = list.size();
    const std::string line = list.substr(at, end - at);
    rows.push_back(line.size() > 49 && !line.starts_with("enrolled") ? line.substr(0, 49) : line);
    at = end + 1;
  }
  return rows;
}

std::string padded(const std::string& text, size_t width) { return text + std::string(width - text.size(), ' '); }

// A daemon with one admin key (with `keyOptions` in front of its line) and machines: their keys
// listed in authorized_clients, some of them connected through `peer`.
struct AdminFleet {
  explicit AdminFleet(const std::string& keyOptions = "") {
    generateKeyFile(keys.file("admin"), "ed25519", 0, "ops");
    writeWholeFile(daemon.data().file("authorized_admins"), keyOptions + publicKeyText(keys.file("admin")) + "\n");
  }
  void enroll(const std::string& name) {
    auto [key, line] = machineKey(name);
    machineKeys[name] = key;
    clientLines += line + "\n";
  }
  void start(const std::map<std::string, std::string>& env = {}) {
    writeWholeFile(daemon.data().file("authorized_clients"), clientLines);
    ASSERT_TRUE(daemon.start(env)) << daemon.log();
  }
  // Connects the machine and returns its "FROM" address as the list shows it.
  std::string connect(const std::string& name) {
    Conn conn = connected(peer.connect(daemon, machineKeys.at(name), name));
    if (!conn) return "";
    machines[name] = conn;
    const std::string logged = "machine \"" + name + "\" connected from ";
    EXPECT_TRUE(daemon.waitForLog(logged)) << daemon.log();
    const std::string log = daemon.log();
    const size_t at = log.find(logged) + logged.size();
    return log.substr(at, log.find('\n', at) - at);
  }
  ProcessResult ssh(const std::string& command) { return runSsh(daemon, keys.file("admin"), "talvex", command); }

  TempDir keys;
  Daemon daemon;
  MachinePeer peer;
  std::string clientLines;
  std::map<std::string, ssh::SignerPtr> machineKeys;
  std::map<std::string, Conn> machines;
};

TEST(AdminSession, ListShowsConnectedAndOfflineMachines) {
  AdminFleet fleet;
  for (const char* name : {"web-1", "db-1", "app-2"}) fleet.enroll(name);
  fleet.start();
  const std::string web = fleet.connect("web-1");
  const std::string app = fleet.connect("app-2");

  for (const char* command : {"list", "ls extra words"}) {
    auto listed = fleet.ssh(command);
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(rowsOf(listed.out),
              (std::vector<std::string>{padded("#    NAME                 FROM", 49),
                                        padded("1    app-2                " + app, 49),
                                        padded("2    web-1                " + web, 49),
                                        "enrolled but offline: db-1"}))
        << listed.out;
    EXPECT_NE(listed.out.find(" ago\n"), std::string::npos) << listed.out;
  }
  EXPECT_TRUE(fleet.daemon.waitForLog("admin connected: talvex (key \"ops\", from 127.0.0.1:", 2));
  EXPECT_TRUE(fleet.daemon.waitForLog("admin disconnected: talvex (key \"ops\", from 127.0.0.1:", 2));
}

TEST(AdminSession, ExitStatusSaysWhetherTheCommandFailed) {
  AdminFleet fleet;
  fleet.start();
  struct Case {
    std::string command;
    int status;
    std::string out;
    std::string err;  // found in ssh's standard error, among its own -v lines
  };
  const Case cases[] = {
      {"list", 0, "no machines connected\n", ""},
      {"LIST", 1, "", "unknown command \"LIST\" (try: list, revoke NAME)\n"},
      {"reboot now", 1, "", "unknown command \"reboot\" (try: list, revoke NAME)\n"},
      {"revoke", 1, "", "usage: revoke NAME\n"},
      {"revoke a b", 1, "", "usage: revoke NAME\n"},
      {" ", 1, "", "no command (try: list, revoke NAME)\n"},
  };
  for (const Case& c : cases) {
    auto ran = fleet.ssh(c.command);
    EXPECT_EQ(ran.status, c.status) << c.command << "\n" << ran.err;
    EXPECT_EQ(ran.out, c.out) << c.command;
    EXPECT_NE(ran.err.find(c.err), std::string::npos) << c.command << "\n" << ran.err;
  }
}

TEST(AdminSession, ReachRuleShapesTheList) {
  AdminFleet fleet("allow=\"web-*, app-2\" ");
  for (const char* name : {"web-1", "db-1", "app-2", "db-2", "web-3"}) fleet.enroll(name);
  fleet.start();
  const std::string web = fleet.connect("web-1");
  fleet.connect("db-1");

  auto listed = fleet.ssh("list");
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(rowsOf(listed.out), (std::vector<std::string>{padded("#    NAME                 FROM", 49),
                                                          padded("1    web-1                " + web, 49),
                                                          "enrolled but offline: app-2, web-3"}))
      << listed.out;
}

TEST(AdminSession, ShellWithoutTerminalPrintsTheList) {
  AdminFleet fleet;
  fleet.enroll("web-1");
  fleet.start();
  auto shell = runSshWith(fleet.daemon, fleet.keys.file("admin"), "talvex", {"-T"}, {});
  EXPECT_EQ(shell.status, 0) << shell.err;
  EXPECT_EQ(shell.out,
            "no PTY allocated; printing machine list (use `ssh -t` for the menu)\r\n"
            "no machines connected\r\n"
            "enrolled but offline: web-1\r\n");
}

// What an in-process admin sees of one session: the answers to the requests it sent, the data and
// error streams, and the exit status.
struct Request {
  std::string type;
  ssh::Bytes payload;
  bool wantReply = true;
};
struct Outcome {
  std::vector<std::string> replies;  // "ok", "failed", "-" (no reply wanted) or the error
  std::string out, err;
  std::optional<uint32_t> status;
};

asio::awaitable<Outcome> runSession(std::shared_ptr<ssh::Channel> ch, std::vector<Request> requests) {
  Outcome o;
  for (const Request& r : requests) {
    auto answer = co_await ch->sendRequest(r.type, r.wantReply, r.payload);
    if (!answer) o.replies.push_back(answer.error().message());
    else o.replies.push_back(!r.wantReply ? "-" : *answer ? "ok" : "failed");
  }
  std::vector<uint8_t> buffer(4096);
  while (true) {
    auto got = co_await ch->read(buffer);
    if (!got || *got == 0) break;
    o.out.append(reinterpret_cast<const char*>(buffer.data()), *got);
  }
  while (true) {
    auto got = co_await ch->readStderr(buffer);
    if (!got || *got == 0) break;
    o.err.append(reinterpret_cast<const char*>(buffer.data()), *got);
  }
  auto incoming = ch->requests();
  while (true) {
    auto request = co_await incoming.next();
    if (!request) break;
    if (request->type() != "exit-status") continue;
    auto exit = ssh::ExitStatus::decode(request->payload());
    if (exit) o.status = exit->status;
  }
  co_return o;
}

asio::awaitable<std::shared_ptr<ssh::Channel>> openSession(Conn conn) {
  auto opened = co_await conn->openChannel("session");
  co_return opened ? *opened : nullptr;
}

ssh::Bytes execPayload(const std::string& command) { return ssh::ExecRequest{command}.encode(); }

// Our own client logged in with a key listed as an admin's.
struct InProcessAdmin {
  InProcessAdmin() {
    auto [adminKey, adminLine] = machineKey("ops");
    key = adminKey;
    writeWholeFile(daemon.data().file("authorized_admins"), adminLine + "\n");
  }
  Conn login() {
    if (!daemon.start()) {
      ADD_FAILURE() << daemon.log();
      return nullptr;
    }
    return connected(peer.connect(daemon, key, "talvex"));
  }
  Daemon daemon;
  MachinePeer peer;
  ssh::SignerPtr key;
};

TEST(AdminSession, OnlySessionAndDirectTcpipChannelsAreServed) {
  InProcessAdmin admin;
  Conn conn = admin.login();
  ASSERT_TRUE(conn);

  struct Refusal {
    std::string type;
    ssh::Bytes extra;
    uint32_t reason;
    std::string message;
  };
  ssh::Bytes longer = ssh::DirectTcpip{"web-1", 22, "127.0.0.1", 50000}.encode();
  longer.push_back(0);
  ssh::Bytes shorter = ssh::DirectTcpip{"web-1", 22, "127.0.0.1", 50000}.encode();
  shorter.pop_back();
  const Refusal refusals[] = {
      {"x11", ssh::Bytes{0, 0, 0, 9, '1', '2', '7', '.', '0', '.', '0', '.', '1', 0, 0, 0xd4, 0x31}, 3,
       "unsupported channel type"},
      {"Session", {}, 3, "unsupported channel type"},
      {"forwarded-tcpip", ssh::DirectTcpip{"web-1", 22, "127.0.0.1", 50000}.encode(), 3, "unsupported channel type"},
      {"direct-tcpip", longer, 2, "bad direct-tcpip payload"},
      {"direct-tcpip", shorter, 2, "bad direct-tcpip payload"},
      {"direct-tcpip", {}, 2, "bad direct-tcpip payload"},
  };
  for (const Refusal& r : refusals) {
    auto opened = admin.peer.run(conn->openChannel(r.type, r.extra));
    ASSERT_FALSE(opened.has_value()) << r.type;
    auto refusal = ssh::openChannelRefusal(opened.error());
    ASSERT_TRUE(refusal.has_value()) << r.type << ": " << opened.error().message();
    EXPECT_EQ(refusal->reason, r.reason) << r.type;
    EXPECT_EQ(refusal->message, r.message) << r.type;
  }

  // The connection still serves sessions, and its global requests are refused.
  auto global = admin.peer.run(conn->sendRequest("keepalive@openssh.com", true));
  ASSERT_TRUE(global.has_value());
  EXPECT_FALSE(global->first);
  auto ch = admin.peer.run(openSession(conn));
  ASSERT_TRUE(ch);
  Outcome listed = admin.peer.run(runSession(ch, {{"exec", execPayload("list")}}));
  EXPECT_EQ(listed.out, "no machines connected\n");
  EXPECT_EQ(listed.status, 0u);
  conn->close();
  EXPECT_TRUE(admin.daemon.waitForLog("admin disconnected: talvex (key \"ops\", from 127.0.0.1:"));
}

TEST(AdminSession, RequestsAreAnsweredAndTheFirstShellOrExecDecides) {
  InProcessAdmin admin;
  Conn conn = admin.login();
  ASSERT_TRUE(conn);
  const ssh::Bytes pty = ssh::PtyRequest{"xterm", 120, 40, 0, 0, {0}}.encode();
  ssh::Bytes badPty = pty;
  badPty.push_back(1);
  const std::vector<Request> requests = {
      {"env", ssh::EnvRequest{"LANG", "C"}.encode()},
      {"signal", ssh::ExecRequest{"INT"}.encode()},
      {"exec", {1, 2}},
      {"pty-req", badPty},
      {"pty-req", pty},
      {"window-change", ssh::WindowChange{100, 30, 0, 0}.encode(), false},
      {"window-change", {7}, false},
      {"auth-agent-req@openssh.com", {}},
      {"x11-req", {}},
      {"subsystem", execPayload("sftp")},
      // The first of these decides; the others are dropped and change nothing.
      {"exec", execPayload("LIST"), false},
      {"shell", {}, false},
      {"exec", execPayload("list"), false},
  };
  auto ch = admin.peer.run(openSession(conn));
  ASSERT_TRUE(ch);
  Outcome got = admin.peer.run(runSession(ch, requests));
  // The requests after the deciding one may find the channel already closed.
  ASSERT_EQ(got.replies.size(), requests.size());
  got.replies.resize(requests.size() - 2);
  EXPECT_EQ(got.replies,
            (std::vector<std::string>{"ok", "ok", "failed", "failed", "ok", "-", "-", "ok", "failed", "failed", "-"}));
  EXPECT_EQ(got.out, "");
  EXPECT_EQ(got.err, "unknown command \"LIST\" (try: list, revoke NAME)\n");
  EXPECT_EQ(got.status, 1u);

  // A shell decides the same way, also with a terminal described.
  auto second = admin.peer.run(openSession(conn));
  ASSERT_TRUE(second);
  Outcome shell = admin.peer.run(runSession(second, {{"pty-req", pty}, {"shell", {}}, {"exec", execPayload("LIST"), false}}));
  ASSERT_EQ(shell.replies.size(), 3u);
  EXPECT_EQ(shell.replies[0], "ok");
  EXPECT_EQ(shell.replies[1], "ok");
  EXPECT_EQ(shell.out, "no PTY allocated; printing machine list (use `ssh -t` for the menu)\r\nno machines connected\r\n");
  EXPECT_EQ(shell.err, "");
  EXPECT_EQ(shell.status, 0u);
}

TEST(AdminSession, SessionsRunSideBySide) {
  InProcessAdmin admin;
  Conn conn = admin.login();
  ASSERT_TRUE(conn);
  // The first session waits for its command while the second one runs from start to end.
  auto waiting = admin.peer.run(openSession(conn));
  auto quick = admin.peer.run(openSession(conn));
  ASSERT_TRUE(waiting && quick);
  Outcome first = admin.peer.run(runSession(quick, {{"exec", execPayload("ls")}}));
  EXPECT_EQ(first.out, "no machines connected\n");
  Outcome second = admin.peer.run(runSession(waiting, {{"exec", execPayload("revoke")}}));
  EXPECT_EQ(second.err, "usage: revoke NAME\n");
  EXPECT_EQ(second.status, 1u);

  // A session whose client closes it before asking for anything just ends.
  auto idle = admin.peer.run(openSession(conn));
  ASSERT_TRUE(idle);
  idle->close();
  auto next = admin.peer.run(openSession(conn));
  ASSERT_TRUE(next);
  Outcome after = admin.peer.run(runSession(next, {{"exec", execPayload("list")}}));
  EXPECT_EQ(after.status, 0u);
}

}  // namespace
}  // namespace talvex::testing
