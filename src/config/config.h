// The machine's configuration file (by default /etc/talvex/config.json): which name the machine
// uses, which daemon it dials and which host key that daemon must show, where the machine's
// private key lies and which local address its tunnels lead to. The installer writes it and the
// client service reads it at start.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace talvex::config {

// Where tunnels lead when the file names no target: the machine's own SSH server.
inline constexpr std::string_view kDefaultTarget = "127.0.0.1:22";

struct Config {
  std::string Name;           // the machine's name, also its SSH user name at the daemon
  std::string Server;         // the daemon's address, host:port
  std::string ServerHostKey;  // the daemon's host key as an authorized-key line, pinned
  std::string KeyPath;        // the machine's private key file
  std::string Target;         // the local host:port every tunnel is connected to

  bool operator==(const Config&) const = default;
};

// Reads the file. A read failure is returned as the system reported it; a file that is not JSON
// or holds a non-string value for one of the fields fails with "<path>: <reader's message>"; a
// missing or empty name, server, server_host_key or key_path fails with "<path>: missing required
// fields". An empty target becomes kDefaultTarget. Members match fields ignoring letter case;
// other members are ignored.
base::Result<Config> Load(const std::string& path);

// Writes all five members in a fixed order, indented by two spaces, with a final newline. A new
// file gets mode 0640 (less the umask); an existing file is truncated and keeps its mode.
base::Result<void> Save(const std::string& path, const Config& config);

}  // namespace talvex::config
