// Option sets of the sub-commands. Defaults that come from the environment are read when the set is
// built, that is when the command starts.
#include "cli/options.h"

#include <cstdlib>
#include <iostream>

namespace talvex::cli {

namespace {
// An unset variable comes back as an empty string, so callers cannot tell it apart from one set to
// empty. As a default, an unset TALVEX_PUBLIC_ADDR leaves add-client's -server blank.
std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}
}  // namespace

base::FlagSet serverOptions() {
  base::FlagSet flags("server");
  flags.addString("data", "/data", "state directory");
  flags.addString("listen", ":2222", "listen address");
  return flags;
}

base::FlagSet keygenOptions() {
  base::FlagSet flags("keygen");
  flags.addString("comment", "talvex-host-key", "key comment");
  return flags;
}

base::FlagSet showHostKeyOptions() {
  base::FlagSet flags("show-host-key");
  flags.addString("data", "/data", "state directory");
  return flags;
}

base::FlagSet addClientOptions() {
  base::FlagSet flags("add-client");
  flags.addString("data", "/data", "state directory");
  // The default is read from the environment when this set is built, so it is what `add-client -h`
  // shows as the default. An explicit -server given on the command line replaces it.
  flags.addString("server", environment("TALVEX_PUBLIC_ADDR"), "public address clients dial, host:port");
  return flags;
}

base::FlagSet addAdminOptions() {
  base::FlagSet flags("add-admin");
  flags.addString("data", "/data", "state directory");
  flags.addString("allow", "", "comma-separated machine names/globs this admin may reach (default: all)");
  return flags;
}

base::FlagSet enrollOptions() {
  base::FlagSet flags("enroll");
  flags.addString("target", "127.0.0.1:22", "local address tunnels connect to");
  flags.addString("dir", "/etc/talvex", "config directory");
  flags.addString("bin", "/usr/local/bin/talvex", "where to install the talvex binary");
  flags.addString("name", "", "machine name (seedless mode: key is generated locally)");
  flags.addString("server", "", "daemon address host:port (seedless mode)");
  flags.addString("host-key", "", "daemon public host key line (seedless mode)");
  // The environment's secret becomes the value after parsing (enrollSecretOrEnvironment), never the
  // shown default, so `enroll -h` cannot print it.
  flags.addString("secret", "", "enrollment secret: register with the daemon automatically");
  flags.addString("key-file", "", "install this private key instead of generating one (shared client key)");
  return flags;
}

base::FlagSet clientOptions() {
  base::FlagSet flags("client");
  flags.addString("config", "", "path to config.json");
  flags.addString("seed", "", "run directly from a seed (no install)");
  flags.addString("target", "127.0.0.1:22", "local address tunnels connect to (with -seed)");
  return flags;
}

// An explicit -secret wins. An empty one, such as `-secret ""`, counts as none and falls back to
// TALVEX_ENROLL_SECRET. With neither set, the result is empty.
std::string enrollSecretOrEnvironment(const base::FlagSet& enrollFlags) {
  const std::string& given = enrollFlags.get("secret");
  return given.empty() ? environment("TALVEX_ENROLL_SECRET") : given;
}

// The parser has already written its complaint or help text to std::cerr by the time it returns.
// Only Ok lets the command continue.
void parseOrExit(base::FlagSet& flags, const std::vector<std::string>& args) {
  switch (flags.parse(args, std::cerr)) {
    case base::FlagSet::Outcome::Ok:
      return;
    case base::FlagSet::Outcome::Help:
      // Flushes before std::exit so that everything parse wrote reaches standard error before the
      // process ends.
      std::cerr.flush();
      std::exit(0);
    case base::FlagSet::Outcome::Error:
      std::cerr.flush();
      std::exit(2);
  }
}

}  // namespace talvex::cli
