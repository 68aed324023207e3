// UnixSocketStream: a Stream over a Unix stream socket, for reaching a local agent through the
// path in SSH_AUTH_SOCK (a forwarded agent arrives as a channel instead). It lives beside the agent
// client because ssh/io, which has the connection's own socket streams, builds on this folder.
//
// Thread safety: as for any Stream, one readSome and one write at a time, from one strand.
#pragma once

#include <memory>
#include <span>
#include <string>

#include <asio.hpp>

#include "base/error.h"
#include "ssh/io/stream.h"
#include "ssh/wire/bytes.h"

namespace talvex::ssh {

class UnixSocketStream final : public Stream {
 public:
  // Takes an open, connected socket; `path` names the peer.
  UnixSocketStream(asio::local::stream_protocol::socket socket, std::string path)
      : socket_(std::move(socket)), executor_(socket_.get_executor()), path_(std::move(path)) {}

  asio::awaitable<base::Result<size_t>> readSome(std::span<uint8_t> buffer) override;
  asio::awaitable<base::Result<void>> write(ByteView data) override;
  asio::awaitable<base::Result<void>> closeWrite() override;
  void close() override;

  asio::any_io_executor executor() const override { return executor_; }
  std::string remoteAddress() const override { return path_; }

 private:
  asio::local::stream_protocol::socket socket_;
  asio::any_io_executor executor_;
  std::string path_;
};

// Connects to the Unix stream socket at `path`. Cancel it (race it with a timer) for a time limit.
asio::awaitable<base::Result<std::unique_ptr<Stream>>> connectUnixSocket(asio::any_io_executor executor,
                                                                         std::string path);

}  // namespace talvex::ssh
