// The reach rule: which machines an admin may see and reach, from the "allow" option of the admin's
// key line. It is the one definition used by the jump, the machine list, revocation and the menu; a
// machine outside the rule is treated everywhere as one that does not exist.
#pragma once

#include <string_view>

namespace talvex::server {

// `allow` is a comma-separated list of glob patterns over whole machine names (base::globMatch),
// each trimmed of surrounding white space; the empty value allows every machine. Entries are not
// folded to lower case, and an empty or malformed entry matches nothing.
bool nameAllowed(std::string_view allow, std::string_view name);

}  // namespace talvex::server
