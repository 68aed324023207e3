// Sub-commands whose work is not part of this build yet. Their options are defined and parsed like
// every other command's (so -h and option errors behave), then they fail plainly.
#include "cli/commands.h"
#include "cli/options.h"

namespace talvex::cli {

namespace {
base::Result<void> notAvailable(const char* command) {
  return base::failf("{}: not available in this build yet", command);
}
}  // namespace

base::Result<void> cmdEnroll(const Arguments& args) {
  auto flags = enrollOptions();
  parseOrExit(flags, args);
  return notAvailable("enroll");
}

}  // namespace talvex::cli
