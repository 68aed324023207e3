// The sub-command functions. Each takes the arguments after the sub-command word, prints its results
// on standard output and returns an error for the dispatcher to print.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace talvex::cli {

using Arguments = std::vector<std::string>;

base::Result<void> cmdServer(const Arguments& args);
base::Result<void> cmdKeygen(const Arguments& args);
base::Result<void> cmdShowHostKey(const Arguments& args);
base::Result<void> cmdAddClient(const Arguments& args);
base::Result<void> cmdAddAdmin(const Arguments& args);
base::Result<void> cmdEnroll(const Arguments& args);
base::Result<void> cmdClient(const Arguments& args);

}  // namespace talvex::cli
