// The machine-name rule shared by the daemon and the commands: 1 to 32 characters of lower-case
// ASCII letters, digits and hyphens, not starting with a hyphen. A machine's name becomes an SSH
// user name, a comment in the key files and a word in menus and logs, so the rule keeps it plain.
#pragma once

#include <string_view>

namespace talvex::keys {

// The rule as an anchored regular expression, for messages and for anyone who wants to check
// nameValid against it.
inline constexpr std::string_view NamePattern = "^[a-z0-9][a-z0-9-]{0,31}$";

// Whether `name` matches NamePattern as a whole. No case folding and no trimming: callers that
// accept typed input lower-case and trim it first.
bool nameValid(std::string_view name);

}  // namespace talvex::keys
