// The option sets of every sub-command, and the one way all of them are parsed: a help request ends
// the process with status 0, a malformed or unknown option with status 2 (the parser has already
// printed its complaint and the option summary on standard error).
#pragma once

#include <string>
#include <vector>

#include "base/flags.h"

namespace talvex::cli {

base::FlagSet serverOptions();
base::FlagSet keygenOptions();
base::FlagSet showHostKeyOptions();
base::FlagSet addClientOptions();
base::FlagSet addAdminOptions();
base::FlagSet enrollOptions();
base::FlagSet clientOptions();

// The enrollment secret: the -secret value, or TALVEX_ENROLL_SECRET when none was given.
std::string enrollSecretOrEnvironment(const base::FlagSet& enrollFlags);

// Parses `args` into `flags`, or ends the process as described above.
void parseOrExit(base::FlagSet& flags, const std::vector<std::string>& args);

}  // namespace talvex::cli
