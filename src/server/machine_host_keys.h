// The daemon's pins of the machines' own SSH host keys (the file machine_hostkeys in the data
// directory), checked by trust on first use when the menu logs an admin in to a machine through
// its tunnel. One store per daemon; its lock makes each read-compare-append one step.
#pragma once

#include <mutex>
#include <string>
#include <utility>

namespace talvex::server {

struct hostKeys {
  explicit hostKeys(std::string path) : path(std::move(path)) {}

  std::mutex mu;           // serialises every check and append of the file
  const std::string path;  // the data directory joined with "machine_hostkeys"
};

}  // namespace talvex::server
