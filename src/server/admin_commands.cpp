// The scriptable commands of an admin session: "list" (also "ls") prints the machine list, "revoke
// NAME" takes a machine out of the fleet. Output goes to the channel's data stream, messages about
// a failed command to its error stream, and the exit status says which it was, so scripts can tell:
// 0 when the command did its job, 1 when it wrote an error.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include "base/quote.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "server/admin_session.h"
#include "server/reach_rule.h"

namespace talvex::server {

namespace {

// The pieces of `text` between runs of white space (Unicode white space, as trimming uses).
std::vector<std::string> fields(std::string_view text) {
  std::vector<std::string> out;
  std::string current;
  bool inField = false;
  while (!text.empty()) {
    const base::DecodedRune r = base::decodeRune(text);
    const bool space = !base::isInvalidRune(r) && base::isSpace(r.rune);
    if (space) {
      if (inField) out.push_back(std::move(current));
      current.clear();
      inField = false;
    } else {
      current.append(text.substr(0, r.size));
      inField = true;
    }
    text.remove_prefix(r.size);
  }
  if (inField) out.push_back(std::move(current));
  return out;
}

CommandOutput failed(std::string message) { return {.out = {}, .err = std::move(message), .status = 1}; }

}  // namespace

CommandOutput adminSession::execCommand(std::string_view cmd) {
  const std::vector<std::string> words = fields(cmd);
  if (words.empty()) return failed("no command (try: list, revoke NAME)\n");
  const std::string& command = words.front();
  if (command == "list" || command == "ls") return {.out = listText("\n"), .err = {}, .status = 0};
  if (command == "revoke") {
    if (words.size() != 2) return failed("usage: revoke NAME\n");
    const std::string name = base::toLowerAscii(words[1]);
    // A machine outside the reach rule looks exactly like one that does not exist.
    if (!nameAllowed(allow, name)) return failed(fmt::format("no enrolled machine named {}\n", base::quote(name)));
    auto revoked = srv.revokeMachine(name);
    if (!revoked) return failed(fmt::format("revoke: {}\n", revoked.error().message()));
    return {.out = fmt::format("revoked {} — its key is gone and it was disconnected\n", base::quote(name)),
            .err = {},
            .status = 0};
  }
  return failed(fmt::format("unknown command {} (try: list, revoke NAME)\n", base::quote(command)));
}

asio::awaitable<std::uint32_t> adminSession::runExec(std::string cmd) {
  // Revocation reads and rewrites a file under a lock; that is quick enough to do right here.
  const CommandOutput result = execCommand(cmd);
  // Write errors are not reported anywhere: the admin who could read them is gone.
  if (!result.out.empty()) {
    auto written = co_await ch->write(ssh::toBytes(result.out));
    (void)written;
  }
  if (!result.err.empty()) {
    auto written = co_await ch->writeStderr(ssh::toBytes(result.err));
    (void)written;
  }
  co_return result.status;
}

}  // namespace talvex::server
