// Channel: one open SSH channel (RFC 4254 section 5) as the application uses it — a byte stream
// with a second, stderr stream (extended data type 1), half-close, and requests both ways.
//
// Flow control is the protocol's own: write() waits for the peer's window and splits data into
// packets no larger than the peer allows; read() releases our window as the application consumes,
// so the buffers never hold more than the window we advertised, and a reader that stops slows the
// peer down. Data and stderr have separate buffers that share one window: read both (or neither)
// when the peer sends both.
//
// Destroying the last reference closes the channel, like close().
//
// Thread safety: every method may be called from coroutines on any executor (they hop to the
// connection's strand). Use one reader per stream and one writer at a time: concurrent writes are
// not torn below packet size, but their packets interleave.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <asio.hpp>

#include "base/error.h"
#include "ssh/io/requests.h"
#include "ssh/wire/bytes.h"

namespace talvex::ssh {

class Channel {
 public:
  // Made by the connection (openChannel, NewChannel::accept).
  Channel(std::shared_ptr<ConnectionCore> connection, std::shared_ptr<ChannelCore> channel);
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  const std::string& type() const;

  // Reads at least one byte of data; 0 at the peer's end of data (EOF or CLOSE) once the buffer is
  // drained (and at once for an empty buffer). An error when the channel was closed locally or the
  // connection ended without EOF.
  asio::awaitable<base::Result<size_t>> read(std::span<uint8_t> buffer);
  asio::awaitable<base::Result<size_t>> readStderr(std::span<uint8_t> buffer);
  // Writes all of `data`, waiting for the peer's window as needed.
  asio::awaitable<base::Result<void>> write(ByteView data);
  asio::awaitable<base::Result<void>> writeStderr(ByteView data);
  // Sends EOF: we write no more, the peer may go on writing. Repeating it does nothing.
  asio::awaitable<base::Result<void>> closeWrite();
  // Sends CLOSE (once) and drops what is buffered; reads and writes fail from then on. Does not wait.
  void close();

  // A channel request (RFC 4254 section 5.4). With wantReply, waits for the peer's answer (true for
  // success); without, returns false once sent.
  asio::awaitable<base::Result<bool>> sendRequest(std::string_view type, bool wantReply, ByteView payload = {});
  // The requests the peer sends on this channel. Take them (and answer those that want a reply), or
  // the connection stalls once a few are queued.
  ChannelRequests requests();

  // The connection's strand: a task running there calls the channel without a hop. Keep such tasks
  // short between awaits, as they hold up the whole connection while they run.
  asio::any_io_executor executor() const;

 private:
  std::shared_ptr<ConnectionCore> connection_;
  std::shared_ptr<ChannelCore> channel_;
};

// Sending the common session requests (RFC 4254 section 6) on a "session" channel.
asio::awaitable<base::Result<bool>> requestPty(Channel& channel, std::string_view term, uint32_t columns, uint32_t rows);
asio::awaitable<base::Result<bool>> requestShell(Channel& channel);
asio::awaitable<base::Result<bool>> requestExec(Channel& channel, std::string_view command);
// "window-change" never wants a reply.
asio::awaitable<base::Result<void>> sendWindowChange(Channel& channel, uint32_t columns, uint32_t rows);

}  // namespace talvex::ssh
