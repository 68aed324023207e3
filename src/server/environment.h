// The daemon's view of its process environment: a copy of the "NAME=value" entries, taken once at
// start and handed to everything that reads configuration from it, so that construction can be
// driven by a made-up environment in tests without touching the real one.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace talvex::server {

// "NAME=value" entries in the order the process received them.
using Environment = std::vector<std::string>;

// A copy of the current process environment.
Environment processEnvironment();

// The value of the first entry named `name`, trimmed of surrounding white space; an absent variable
// and a blank one both give the empty text, which the daemon treats as unset.
std::string envValue(const Environment& env, std::string_view name);

}  // namespace talvex::server
