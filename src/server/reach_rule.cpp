// Matching a machine name against an admin's allow list.
#include "server/reach_rule.h"

#include <string>

#include "base/glob.h"
#include "base/strings.h"

namespace talvex::server {

bool nameAllowed(std::string_view allow, std::string_view name) {
  if (allow.empty()) return true;
  // No quoting or escaping of commas: a comma inside a class ends the entry and leaves a
  // malformed pattern, which matches nothing.
  for (const std::string& entry : base::split(allow, ",")) {
    if (base::globMatch(base::trimSpace(entry), name)) return true;
  }
  return false;
}

}  // namespace talvex::server
