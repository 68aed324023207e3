// `talvex server`: builds the daemon from the data directory and the environment, and serves SSH
// until listening or accepting fails.
#include "cli/commands.h"
#include "cli/options.h"
#include "server/server.h"
#include "server/timers.h"

namespace talvex::cli {

base::Result<void> cmdServer(const Arguments& args) {
  auto flags = serverOptions();
  parseOrExit(flags, args);

  const server::Environment env = server::processEnvironment();
  auto daemon = server::New(flags.get("data"), flags.get("listen"), env);
  if (!daemon) return base::fail(daemon.error());
  // Test hook: end-to-end tests shorten the time limits; unset, the daemon keeps its own.
  auto timers = server::timersFromTestHook(env);
  if (!timers) return base::fail(timers.error());
  (*daemon)->timers = *timers;
  return (*daemon)->Run();
}

}  // namespace talvex::cli
