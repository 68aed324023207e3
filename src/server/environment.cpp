// Copying and reading the process environment. The first entry of a name wins, as getenv(3) and
// the rest of the program see it.
#include "server/environment.h"

#include <unistd.h>

#include "base/strings.h"

namespace talvex::server {

Environment processEnvironment() {
  Environment env;
  for (char** entry = ::environ; entry != nullptr && *entry != nullptr; ++entry) env.emplace_back(*entry);
  return env;
}

std::string envValue(const Environment& env, std::string_view name) {
  for (const std::string& entry : env) {
    const std::string_view text(entry);
    if (text.size() > name.size() && text.starts_with(name) && text[name.size()] == '=') {
      return base::trimSpace(text.substr(name.size() + 1));
    }
  }
  return {};
}

}  // namespace talvex::server
