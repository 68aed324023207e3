// Machine records: the last-seen clock as nanoseconds in one atomic word, and the way a displaced
// machine's connection is closed.
#include "server/machine.h"

#include <utility>

#include "ssh/io/connection.h"

namespace talvex::server {

Machine::Machine(std::string name, std::shared_ptr<ssh::Connection> conn, std::string addr)
    : Machine(std::move(name), conn, std::move(addr), [conn] {
        if (conn) conn->close();
      }) {}

Machine::Machine(std::string name, std::shared_ptr<ssh::Connection> conn, std::string addr, Closer close)
    : Name(std::move(name)),
      Conn(std::move(conn)),
      Addr(std::move(addr)),
      Since(std::chrono::steady_clock::now()),
      close_(std::move(close)) {}

void Machine::touch() {
  const auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
  last.store(std::chrono::duration_cast<std::chrono::nanoseconds>(sinceEpoch).count());
}

std::chrono::system_clock::time_point Machine::LastSeen() const {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(last.load())));
}

void Machine::closeConnection() const {
  if (close_) close_();
}

}  // namespace talvex::server
