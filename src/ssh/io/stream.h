// Stream: the byte stream an SSH connection runs over — a TCP socket, or a channel of another SSH
// connection (ssh over ssh). The connection's reader and writer are its only users while the
// connection lives: one readSome and one write may be outstanding at a time, both started from
// the connection's strand, and close() comes from there too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include <asio.hpp>

#include "base/error.h"
#include "ssh/wire/bytes.h"

namespace talvex::ssh {

class Stream {
 public:
  virtual ~Stream() = default;

  // Reads at least one byte into `buffer` (not empty); 0 means the peer ended its sending side.
  virtual asio::awaitable<base::Result<size_t>> readSome(std::span<uint8_t> buffer) = 0;
  // Writes all of `data`, which must stay valid until the write completes.
  virtual asio::awaitable<base::Result<void>> write(ByteView data) = 0;
  // Ends our sending side; the other direction goes on.
  virtual asio::awaitable<base::Result<void>> closeWrite() = 0;
  // Ends both directions at once; outstanding operations complete with errors. Repeatable.
  virtual void close() = 0;

  virtual asio::any_io_executor executor() const = 0;
  // The peer's address as text ("203.0.113.7:51234", "[::1]:22") or whatever names the peer of a
  // stream that is not a socket.
  virtual std::string remoteAddress() const = 0;
};

}  // namespace talvex::ssh
