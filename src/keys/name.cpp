// The machine-name rule, checked by hand: it runs at every machine authentication, and the rule
// is small enough that a regular expression engine would only add cost.
#include "keys/name.h"

namespace talvex::keys {

namespace {

bool lowerOrDigit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

}  // namespace

bool nameValid(std::string_view name) {
  if (name.empty() || name.size() > 32 || !lowerOrDigit(name.front())) return false;
  for (char c : name.substr(1)) {
    if (!lowerOrDigit(c) && c != '-') return false;
  }
  return true;
}

}  // namespace talvex::keys
