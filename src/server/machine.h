// One connected machine as the daemon knows it: its name, its authenticated SSH connection (used to
// open tunnels and to close the machine off), where it connects from, when it registered and when
// it was last heard from. Records are shared by the registry, the machine's connection handler and
// any list handed out, and stay readable after the machine has gone.
//
// Thread safety: everything but the last-seen time is fixed at construction and read without a
// lock; the last-seen time is one atomic value, so keepalives and readers never contend.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace talvex::ssh {
class Connection;
}

namespace talvex::server {

class Machine {
 public:
  // How the machine's connection is ended when a newer one of the same name displaces it.
  using Closer = std::function<void()>;

  // Closing ends `conn` itself (conn->close()).
  Machine(std::string name, std::shared_ptr<ssh::Connection> conn, std::string addr);
  // Closing runs `close` instead: for records whose connection is ended some other way.
  Machine(std::string name, std::shared_ptr<ssh::Connection> conn, std::string addr, Closer close);

  const std::string Name;  // lower case, keys::nameValid
  const std::shared_ptr<ssh::Connection> Conn;
  const std::string Addr;                             // remote "host:port", IPv6 hosts in brackets
  const std::chrono::steady_clock::time_point Since;  // registration; the admin list shows the uptime

  // Records a sign of life now (wall-clock time).
  void touch();
  // The last sign of life; the Unix epoch until the first touch. A wall-clock instant, so the time
  // since then is a wall-clock difference.
  std::chrono::system_clock::time_point LastSeen() const;

  // Ends the machine's connection; safe to repeat and to call from any thread.
  void closeConnection() const;

 private:
  std::atomic<std::int64_t> last{0};  // nanoseconds since the Unix epoch
  const Closer close_;
};

using MachinePtr = std::shared_ptr<Machine>;

}  // namespace talvex::server
